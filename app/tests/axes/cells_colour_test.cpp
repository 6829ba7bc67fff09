// ctest-labels: colouring
// Cell colouring on a real database and real cell windows: the compositing arithmetic, the
// viewport colour pass into the map view's grid (recorded), the empty colour, classification;
// the cell text overlay measured by the UI library's recording backend; and a picture of a small
// coloured grid drawn through the real UI runtime and GPU layer.
#include "axes/cell_state_model.h"
#include "axes/cells.h"
#include "axes/cells_testing.h"
#include "axes/headings.h"
#include "axes/labels.h"
#include "axes/labels_testing.h"
#include "collab/net_mutation.h"
#include "maps/label_pending.h"
#include "maps/maps.h"
#include "maps/maps_open.h"
#include "mapview/ui_map.h"
#include "queries/db_query_cell_states.h"
#include "queries/db_query_cell_values.h"
#include "queries/db_query_cells.h"
#include "shell/g3.h"
#include "states/legend.h"
#include "states/states.h"
#include "states/states_testing.h"
#include "states/view.h"
#include "storage/db_worker_cells.h"
#include "support/axes_reset.h"
#include "support/map_context_fixture.h"
#include "support/ui_gl_runtime.h"
#include "support/ui_harness.h"
#include "toolkit/gfx.h"
#include "toolkit/gfx_cells.h"
#include "toolkit/ui_lib_runtime.h"

#include <stb/stb_ds.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>
#include <gtest/gtest.h>

namespace {

// Colours are packed with red in the lowest byte, then green, blue and alpha on top. EMPTY is
// therefore red 0xD6, green 0xD0, blue 0xD0.
const uint32_t EMPTY = 0xFFD0D0D6u, DATA = 0xFF170E0Eu;
const uint32_t RED = 0xFF0000FFu;        // opaque
const uint32_t BLUE_HALF = 0x80FF0000u;  // alpha 128

// The map view's viewport grid as the colour pass writes it: cells absent are the empty colour.
struct GridLog {
    int clears = 0;
    // Counts writes over the whole life of the log. A clear empties the cells but not this
    // counter, so a test that wants the writes of one frame sets it to 0 first.
    int sets = 0;
    int32_t rows = 0, cols = 0;
    // -1 until the pass reports an origin, so a missing call cannot be taken for a view at slot 0.
    int64_t origin_row = -1, origin_col = -1;
    std::map<std::pair<int32_t, int32_t>, uint32_t> cells;
    int refreshes = 0;
};
GridLog g_grid;

// The cells query answers these cells (rule masks) instead of reading the data.
std::vector<CellRangeCell> g_cells;

// Ignores the requested range and returns every cell of g_cells, even those outside the window.
// Tests must fill g_cells before the frame that triggers the query.
int fake_query(Db*, Arena* arena, const DbCellsRangeReq*, DbCellsRangeOut* out)
{
    memset(out, 0, sizeof *out);
    out->count = g_cells.size();
    // Room for one cell more than needed, so an empty answer still makes a request of non-zero
    // size. The copy is skipped in that case.
    out->cells = (CellRangeCell*)arena_alloc(arena, sizeof(CellRangeCell) * (g_cells.size() + 1));
    if (!g_cells.empty()) memcpy(out->cells, g_cells.data(), sizeof(CellRangeCell) * g_cells.size());
    return 0;
}

// A mask of 0 gives a cell that has data but no rule state. The flag is set just when there is a
// mask to read.
CellRangeCell data_cell(int64_t row, int64_t col, uint64_t mask)
{
    CellRangeCell c = {};
    c.row_index = row;
    c.col_index = col;
    c.flags = mask ? CELL_FLAG_RULE_MASK : 0;
    c.rule_mask = mask;
    return c;
}

// Index 0 is red, 1 green, 2 blue and 3 alpha: channel(DATA, 2) is 0x17.
uint32_t channel(uint32_t c, int i) { return (c >> (8 * i)) & 0xFFu; }

// Rows "L0000".."L0099" and columns "C0".."C9" of one data file pair; the query is faked.
class Colouring : public MapContextTest {
protected:
    // The GPU layer comes up once for the suite, at the size of the panel that the picture test
    // draws.
    static void SetUpTestSuite() { ui_gl_up(720, 560); }
    void SetUp() override
    {
        MapContextTest::SetUp();
        // The modules are reset before their hooks are registered, so that what an earlier test
        // left in labels and cells does not reach this one.
        labels_testing_reset();
        cells_testing_reset();
        cells_colour_testing_reset();
        db_queries_register_worker_jobs();
        headings_register_hooks();
        labels_register_hooks();
        cells_register_hooks();
        cells_register_colouring();
        // Pins the default colours, so the expected values do not depend on a theme. The default
        // for empty cells is also what set_empty_cell_color_from_states falls back to.
        gfx_set_default_cell_colors(EMPTY, DATA);
        gfx_set_empty_cell_color(EMPTY);
        // Both clocks stand still at the same time, so no frame differs from the one before it
        // merely because time has passed.
        labels_testing_set_clock(1000.0);
        cells_testing_set_clock(1000.0);
        g_grid = GridLog();
        g_cells.clear();
        db_query_cells_set_fn(fake_query);
        // A clear forgets the cells, as at() expects: whatever the pass does not write afterwards
        // reads as EMPTY.
        g_ui_map_hooks.clear_viewport_window = [](int32_t rows, int32_t cols) {
            g_grid.clears++;
            g_grid.rows = rows;
            g_grid.cols = cols;
            g_grid.cells.clear();
        };
        g_ui_map_hooks.set_viewport_cell = [](int32_t r, int32_t c, uint32_t colour, uint8_t flags) {
            // Checked on every write, so each test that runs the pass also checks the flags.
            EXPECT_EQ(flags, 2);
            g_grid.sets++;
            g_grid.cells[{r, c}] = colour;
        };
        g_ui_map_hooks.set_viewport_origin = [](int64_t r, int64_t c) {
            g_grid.origin_row = r;
            g_grid.origin_col = c;
        };
        g_states_hooks.state_counts_refresh = [] { g_grid.refreshes++; };
        // 100 row keys and 10 column keys. The map is built on these two files, while what its
        // cells hold comes from fake_query.
        std::string rf = add_csv("rows.csv", axes_tests_keyed_csv("label", 100, "L%04d"));
        std::string cf = add_csv("cols.csv", axes_tests_keyed_csv("col", 10, "C%d"));
        Map* m = new_keyed_map(rf, "label", cf, "col");
        ASSERT_NE(m, nullptr);
        a = m->id;
        // Two states of the database (the manual-state rows need them), red then half blue.
        s0 = add_state("Red");
        s1 = add_state("Blue");
        // The context gets states with the same ids as the database rows. Both are needed: colours
        // are read from the context, and stored manual states refer to the rows.
        for (int i = 0; i < 2; i++) {
            State s = {};
            uuid_set(s.id, i == 0 ? s0.c_str() : s1.c_str());
            s.color = i == 0 ? RED : BLUE_HALF;
            s.list_index = i;
            arrput(ctx->states, s);
        }
    }
    void TearDown() override
    {
        // The modules are reset while the map view hooks are still in place. The hooks go next and
        // the base fixture last, the reverse of SetUp.
        axes_tests_reset_modules();
        cells_colour_testing_reset();
        g_ui_map_hooks = {};
        MapContextTest::TearDown();
    }
    // Opens the map with the legend listing the states of `idx` in that order.
    void open(std::initializer_list<int> idx)
    {
        for (int i : idx) {
            // The position in the legend becomes the bit in a cell's mask, with bit 0 in front.
            // After open({1, 0}) bit 0 is the half blue and bit 1 is red.
            LegendEntry e = {};
            uuid_set(e.state_id, i == 0 ? s0.c_str() : s1.c_str());
            arrput(map(a)->legend_entries, e);
        }
        ASSERT_TRUE(set_current_map(ctx, ws.c_str(), a.c_str()));
        // Checks that each listed state got its place in the pass. If one were missing, the bits
        // used by the tests would name other states.
        ASSERT_EQ(composite_pass_rebuild(ctx)->count, (int32_t)idx.size());
    }
    // The grid gets two rows and two columns more than end minus start: 0 to 40 gives 42 rows, and
    // 0 to 1 gives 3.
    void frame(int64_t rs, int64_t re, int64_t cs, int64_t ce) { frame_update_cells(ctx, rs, re, cs, ce); }
    // Manual states are stored by label hash and not by slot, so tests translate with these two.
    // The result is dereferenced unchecked, so the slot's label must be resident.
    uint64_t row_hash(int64_t slot) { return get_label_with_index(1, slot)->hash; }
    uint64_t col_hash(int64_t slot) { return get_label_with_index(2, slot)->hash; }
    // The grid cell of slot (r, c) for a view starting at slot 0; EMPTY when not written.
    uint32_t at(int32_t r, int32_t c)
    {
        auto it = g_grid.cells.find({r, c});
        return it == g_grid.cells.end() ? EMPTY : it->second;
    }

    std::string a, s0, s1;
};

}  // namespace

// ---- Compositing ----------------------------------------------------------------------------

TEST_F(Colouring, LayersCompositeFrontToBackOverTheBase)
{
    open({0, 1});
    uint64_t applied = 0;
    // One alpha-128 layer over a base: 128/255 of the layer, 127/255 of the base, opaque.
    uint32_t one = composite_cell_color(0b10, 0, 0, false, 0x00FFFFFFu, &applied);
    EXPECT_EQ(applied, 0b10u);
    EXPECT_EQ(channel(one, 0), 127u) << "red: base only";
    EXPECT_EQ(channel(one, 2), 255u) << "blue: both";
    EXPECT_EQ(channel(one, 3), 255u) << "opaque whatever the base's alpha";
    EXPECT_EQ(composite_cell_color(0b10, 0, 0, false, 0xFF000000u, &applied), 0xFF800000u) << "128/255 of 255";
    // An opaque front layer ends the walk: nothing of the half blue behind it shows.
    EXPECT_EQ(composite_cell_color(0b11, 0, 0, false, 0xFFFFFFFFu, &applied), RED);
    // Nothing applied: the base as it is, alpha included.
    EXPECT_EQ(composite_cell_color(0, 0, 0, false, 0x12345678u, &applied), 0x12345678u);
    EXPECT_EQ(applied, 0u);
}

TEST_F(Colouring, TwoHalfLayersLeaveAQuarterOfTheBase)
{
    // Both colours are changed before open, since open builds the pass from the states.
    State* s = &ctx->states[0];
    s->color = 0x80000000u;  // black, alpha 128
    ctx->states[1].color = 0x80000000u;
    open({0, 1});
    uint64_t applied = 0;
    uint32_t c = composite_cell_color(0b11, 0, 0, false, 0xFFFFFFFFu, &applied);
    // Weights 128/255 and (1 - 128/255) x 128/255: the base keeps about 0.248.
    EXPECT_EQ(channel(c, 0), 63u);
    EXPECT_EQ(channel(c, 1), 63u);
}

TEST_F(Colouring, ThePassCountBoundsTheMaskAndManualStatesJoinByTheirEntry)
{
    // A hand-made pass is enough here, because with has_manual false the mask depends on nothing
    // but the count.
    CompositePass pass = {};
    pass.count = 3;
    EXPECT_EQ(compute_applied_mask(&pass, 0xFFu, 0, 0, false), 0b111u) << "bits from 3 dropped";
    // 64 is the edge case for a limit made by shifting: shifting a 64-bit value by 64 is undefined
    // in C++, so a full pass cannot be handled like the smaller counts.
    pass.count = 64;
    EXPECT_EQ(compute_applied_mask(&pass, ~0ull, 0, 0, false), ~0ull) << "64 entries keep every bit";
    open({1});  // only the half blue paints
    // Any non-zero hashes will do, since the store is asked by hash and no label has to exist.
    uint64_t rh = 0x1111, ch = 0x2222;
    ManualStateStore* own = manual_state_store_own();
    ASSERT_TRUE(manual_state_add_to(own, rh, ch, s0.c_str()));
    uint64_t applied = 0;
    // The red state is assigned to the cell, but the legend lists just the half blue. A state
    // without a place in the pass has no bit, so the base comes back untouched.
    EXPECT_EQ(composite_cell_color(0, rh, ch, true, DATA, &applied), DATA) << "a manual state not in the pass";
    EXPECT_EQ(applied, 0u);
    ASSERT_TRUE(manual_state_add_to(own, rh, ch, s1.c_str()));
    (void)composite_cell_color(0, rh, ch, true, DATA, &applied);
    // The half blue is the sole entry of this pass, so its bit is bit 0 and the mask is 1,
    // although it is the second state of the fixture.
    EXPECT_EQ(applied, 1u) << "the manual state's pass position";
    // The store still holds both assignments. With the flag off it is not consulted, so callers
    // must set it for cells that may have manual states.
    EXPECT_EQ(compute_applied_mask(composite_pass_get(), 0, rh, ch, false), 0u) << "has_manual off";
}

TEST_F(Colouring, ClassificationGoesByTheTopLegendEntry)
{
    // The top entry is the lowest set bit. 0b0110 and 0b0010 both start at bit 1 and count as
    // equal, while 0b0100 starts at bit 2.
    CellStateKey a6 = {CELL_STATE_KEY_STATED, 0b0110}, a2 = {CELL_STATE_KEY_STATED, 0b0010},
                 a4 = {CELL_STATE_KEY_STATED, 0b0100}, plain = {CELL_STATE_KEY_PLAIN, 0};
    EXPECT_TRUE(g3_cell_state_key_equal(&a6, &a2));
    EXPECT_FALSE(g3_cell_state_key_equal(&a6, &a4));
    EXPECT_FALSE(g3_cell_state_key_equal(&a2, &plain));
    open({0, 1});
    CellStateKey k;
    // The pass has two entries, so 0b110 loses bit 2 and keeps 0b10.
    g3_classify_cell_mask(&k, 5, 6, 0b110, CELL_STATE_KEY_PLAIN);
    EXPECT_EQ(k.kind, CELL_STATE_KEY_STATED);
    EXPECT_EQ(k.mask, 0b10u) << "bits past the pass dropped";
    // 0b100 has nothing left after the same cut. The cell then counts as having no state, and the
    // kind passed in is returned as it is.
    g3_classify_cell_mask(&k, 5, 6, 0b100, 7);
    EXPECT_EQ(k.kind, 7) << "the caller's kind for a cell without state";
}

// ---- The empty colour -------------------------------------------------------------------------

TEST_F(Colouring, TheEmptyColourComesFromTheFirstVisibleFallbackLegendBeforeTheOverlay)
{
    // Trees: a lone FALLBACK node qualifies; FALLBACK beside a COND does not.
    static DerivedTreeNode fallback = {};
    fallback.node_type = DERIVED_NODE_INERT;
    static DerivedTreeNode mixed_children[2] = {};
    mixed_children[0].node_type = DERIVED_NODE_INERT;
    mixed_children[1].node_type = DERIVED_NODE_COND;
    static DerivedTreeNode mixed = {};
    mixed.node_type = 0;  // AND
    open({0});
    State extra[3] = {};
    const uint32_t colours[3] = {0xFF112233u, 0xFF445566u, 0xFF778899u};
    std::string ids[3];
    for (int i = 0; i < 3; i++) {
        ids[i] = add_state("F" + std::to_string(i));
        uuid_set(extra[i].id, ids[i].c_str());
        extra[i].color = colours[i];
        arrput(ctx->states, extra[i]);
    }
    // The children are built as an stb array, the form in which the other lists of the context are
    // held and measured with arrlen.
    DerivedTreeNode* kids = nullptr;
    arrput(kids, mixed_children[0]);
    arrput(kids, mixed_children[1]);
    mixed.children = kids;
    // Taken after the last arrput, because that may move the array. Trees are therefore assigned
    // by index, not through pointers kept from before.
    ptrdiff_t base = arrlen(ctx->states) - 3;
    ctx->states[base + 0].tree = &mixed;     // FALLBACK and COND: never
    ctx->states[base + 1].tree = &fallback;  // qualifies
    ctx->states[base + 2].tree = &fallback;  // qualifies
    auto entry = [](const std::string& id, uint8_t hidden) {
        LegendEntry e = {};
        uuid_set(e.state_id, id.c_str());
        e.color_hidden = hidden;
        return e;
    };
    struct Case {
        const char* name;
        std::vector<LegendEntry> legend, comp;
        uint32_t want;
    };
    const Case cases[] = {
        {"the legend before the overlay", {entry(ids[0], 0), entry(ids[2], 0)}, {entry(ids[1], 0)}, colours[2]},
        {"a hidden entry never qualifies", {entry(ids[2], 1)}, {entry(ids[1], 0)}, colours[1]},
        {"fallback beside a condition", {entry(ids[0], 0)}, {}, EMPTY},
        {"nothing qualifies: the theme's", {}, {}, EMPTY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The context's lists are replaced directly, without opening the map again, so each case
        // starts from exactly its own entries. In the first case ids[0] comes first but does not
        // qualify, and ids[2] wins over the overlay's ids[1].
        arrsetlen(ctx->legend_entries, 0);
        arrsetlen(ctx->comp_legend_entries, 0);
        for (const LegendEntry& e : c.legend) arrput(ctx->legend_entries, e);
        for (const LegendEntry& e : c.comp) arrput(ctx->comp_legend_entries, e);
        uint64_t gen = coloring_generation();
        set_empty_cell_color_from_states();
        EXPECT_EQ(gfx_get_empty_cell_color(), c.want);
        // The generation moves on even when the colour stays the same, as between the last two
        // cases, which both give EMPTY. Callers can rely on this to force a recolour.
        EXPECT_EQ(coloring_generation(), gen + 1);
    }
    // The trees are detached before teardown, because their nodes are static and the child array
    // is freed here. The context must not keep pointers to either.
    for (int i = 0; i < 3; i++) ctx->states[base + i].tree = nullptr;
    arrfree(kids);
}

// ---- The viewport colour pass -----------------------------------------------------------------

TEST_F(Colouring, TheGridShowsDataRulesAndManualStatesAsHideCellsSays)
{
    // (0,0) data without state, (1,1) a red rule, (2,2) data with a manual half blue, (3,4) no data
    // with a manual half blue, (5,6) nothing.
    g_cells = {data_cell(0, 0, 0), data_cell(1, 1, 0b01), data_cell(2, 2, 0)};
    open({0, 1});
    ManualStateStore* own = manual_state_store_own();
    // Slots are turned into label hashes first. Cell (3,4) is absent from g_cells, so its manual
    // state is all it has.
    manual_state_add_to(own, row_hash(2), col_hash(2), s1.c_str());
    manual_state_add_to(own, row_hash(3), col_hash(4), s1.c_str());
    uint64_t ignored;
    // The expected blends come from the compositing function itself. Its arithmetic is checked
    // with fixed numbers in the tests above, so this test is about which layers and which base are
    // chosen.
    uint32_t blue_over_data = composite_cell_color(0b10, 0, 0, false, DATA, &ignored);
    uint32_t blue_over_empty = composite_cell_color(0b10, 0, 0, false, EMPTY, &ignored);
    frame(0, 40, 0, 10);
    EXPECT_EQ(g_grid.rows, 42);
    EXPECT_EQ(g_grid.cols, 12);
    EXPECT_EQ(g_grid.refreshes, 1) << "the installed window asks for counts once";
    struct Case {
        int32_t r, c;
        uint32_t off, on;
    };
    // Hiding removes data and rule colours but keeps manual states. That is why (2,2) stays blue
    // but changes its base from DATA to EMPTY, and (3,4) looks the same either way.
    const Case cases[] = {
        {0, 0, DATA, EMPTY},
        {1, 1, RED, EMPTY},
        {2, 2, blue_over_data, blue_over_empty},
        {3, 4, blue_over_empty, blue_over_empty},
        {5, 6, EMPTY, EMPTY},
    };
    for (int hide = 0; hide <= 1; hide++) {
        if (hide) {
            ctx->style.hide_cells = 1;  // the style is part of the signature
            frame(0, 40, 0, 10);
        }
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(c.r) + "," + std::to_string(c.c) + (hide ? " hidden" : ""));
            EXPECT_EQ(at(c.r, c.c), hide ? c.on : c.off);
        }
    }
    // The hidden pass recoloured the same window without installing a new one, so no second
    // request for counts was made.
    EXPECT_EQ(g_grid.refreshes, 1);
}

TEST_F(Colouring, AStillFrameWritesNothingAndAnyInputRecolours)
{
    g_cells = {data_cell(0, 0, 0b01)};
    open({0});
    frame(0, 40, 0, 10);
    ASSERT_EQ(g_grid.clears, 1);
    // Reset so that the next check sees the writes of the second, identical frame alone.
    g_grid.sets = 0;
    frame(0, 40, 0, 10);
    EXPECT_EQ(g_grid.clears, 1) << "an unchanged frame costs its signature only";
    EXPECT_EQ(g_grid.sets, 0);
    EXPECT_EQ(g_grid.origin_row, 0);
    struct Case {
        const char* name;
        void (*change)(G3Context*);
    };
    // Each change touches a different input of the signature. The manual state belongs to a cell
    // outside the window and names a state the legend lacks, yet it must still cause a pass.
    const Case cases[] = {
        {"a manual state", [](G3Context*) { manual_state_add_to(manual_state_store_own(), 9, 9, "00000000-0000-4000-8000-000000000009"); }},
        {"the colouring inputs", [](G3Context*) { set_empty_cell_color_from_states(); }},
        {"the style", [](G3Context* c) { c->style.display_text_size += 1.0f; }},
        {"another part cleared it", [](G3Context*) { cells_viewport_invalidate(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Sampled before the change, so the difference of one covers the change and the frame
        // together. RED afterwards shows that the cleared grid was also filled again.
        int before = g_grid.clears;
        c.change(ctx);
        frame(0, 40, 0, 10);
        EXPECT_EQ(g_grid.clears, before + 1);
        EXPECT_EQ(at(0, 0), RED);
        EXPECT_TRUE(cells_viewport_valid());
    }
}

// A recolour reuses what it derived from the store only while neither the store nor the pass's
// entries changed since.
TEST_F(Colouring, ManualStatesChangedBetweenPassesShowInTheNextOne)
{
    g_cells = {data_cell(0, 0, 0), data_cell(1, 1, 0)};
    open({0, 1});
    ManualStateStore* own = manual_state_store_own();
    manual_state_add_to(own, row_hash(1), col_hash(1), s0.c_str());  // keeps the store in use
    uint64_t ignored;
    uint32_t blue_over_data = composite_cell_color(0b10, 0, 0, false, DATA, &ignored);
    frame(0, 40, 0, 10);
    ASSERT_EQ(at(0, 0), DATA);
    struct Step {
        const char* name;
        void (*change)(G3Context* ctx, const std::string& s1);
        bool scroll;  // also a new window, so the signature alone would not tell
        uint32_t want;
    };
    // Dropping the red entry moves the half blue from bit 1 to bit 0. A mask of 0b10 kept from the
    // earlier pass would then lie past the end of the pass and the cell would fall back to DATA.
    const Step steps[] = {
        {"added", [](G3Context*, const std::string& s1) {
             manual_state_add_to(manual_state_store_own(), get_label_with_index(1, 0)->hash,
                                 get_label_with_index(2, 0)->hash, s1.c_str());
         }, false, blue_over_data},
        {"the legend drops the entry before it", [](G3Context* ctx, const std::string&) {
             arrdel(ctx->legend_entries, 0);
             set_empty_cell_color_from_states();
         }, true, blue_over_data},
        {"removed", [](G3Context*, const std::string& s1) {
             manual_state_remove_from(manual_state_store_own(), get_label_with_index(1, 0)->hash,
                                      get_label_with_index(2, 0)->hash, s1.c_str());
         }, false, DATA},
    };
    for (const Step& st : steps) {
        SCOPED_TRACE(st.name);
        st.change(ctx, s1);
        // The detour over a window one row longer, and then back, makes the window itself change
        // as well. A changed signature is then no proof that the manual states were derived again.
        if (st.scroll) frame(0, 41, 0, 10);
        frame(0, 40, 0, 10);
        EXPECT_EQ(at(0, 0), st.want);
    }
}

TEST_F(Colouring, AStateGivenAnotherColourRecoloursItsCells)
{
    g_cells = {data_cell(0, 0, 0b10)};
    open({0, 1});
    uint64_t ignored;
    frame(0, 40, 0, 10);
    ASSERT_EQ(at(0, 0), composite_cell_color(0b10, 0, 0, false, DATA, &ignored));
    ctx->states[1].color = 0x8000FF00u;  // half green
    // The colour was written straight into the context. This call moves the colouring generation
    // on, which is how the next frame learns of it.
    set_empty_cell_color_from_states();
    frame(0, 40, 0, 10);
    uint32_t green_over_data = composite_cell_color(0b10, 0, 0, false, DATA, &ignored);
    // Green is 128/255 of 255 plus 127/255 of 0x0E: 128 + 6.97 = 134.97, rounded to 135, which is
    // 0x87.
    EXPECT_EQ(channel(green_over_data, 1), 0x87u);
    EXPECT_EQ(at(0, 0), green_over_data);
}

// However many cells the store holds beside the window's (none, fewer than the window's, many
// times more), each window cell shows its own manual states: not those of a cell sharing one of
// its hashes, nor those of a cell whose key collides with its own.
TEST_F(Colouring, WindowCellsShowTheirOwnManualStatesWhateverTheStoreSize)
{
    g_cells = {data_cell(0, 0, 0)};
    open({0, 1});
    uint64_t ignored;
    const uint32_t blue_over_data = composite_cell_color(0b10, 0, 0, false, DATA, &ignored);
    ManualStateStore* own = manual_state_store_own();
    manual_state_add_to(own, row_hash(0), col_hash(0), s1.c_str());
    manual_state_add_to(own, row_hash(1), col_hash(2), s0.c_str());
    manual_state_add_to(own, row_hash(2), 0x5157, s0.c_str());  // the window's row, another column
    const uint64_t other_col = 0xC0FFEE;
    // XOR with the same product a second time cancels it, so this row hash paired with other_col
    // gives the key of cell (2,2). The ASSERT below confirms that the key function really works
    // this way; otherwise the test would prove nothing about collisions.
    const uint64_t colliding_row = manual_state_key(row_hash(2), col_hash(2)) ^ (other_col * 0x9E3779B97F4A7C15ull);
    ASSERT_EQ(manual_state_key(colliding_row, other_col), manual_state_key(row_hash(2), col_hash(2)));
    manual_state_add_to(own, colliding_row, other_col, s0.c_str());
    uint64_t added = 0;
    for (int64_t off_map : {0, 20, 5000}) {  // a 3 x 3 window holds 9 cells
        SCOPED_TRACE(off_map);
        // The count carries over between rounds: 0, then 20 more, then 4,980 more. These cells are
        // half blue, so a wrong match would show up as a colour in the window.
        for (; (int64_t)added < off_map; added++) manual_state_add_to(own, 1000 + added, 2000 + added, s1.c_str());
        frame(0, 1, 0, 1);
        EXPECT_EQ(at(0, 0), blue_over_data);
        EXPECT_EQ(at(1, 2), RED);
        EXPECT_EQ(at(2, 2), EMPTY);
        EXPECT_EQ(at(2, 0), EMPTY);
        // Just (0,0) and (1,2) may be written. The size check catches a stray write in the cells
        // that are not looked at one by one.
        EXPECT_EQ(g_grid.cells.size(), 2u);
    }
}

TEST_F(Colouring, HeadingSlotsAndAStagedInsertRowStayEmpty)
{
    // Every cell of the first rows has data, coloured red.
    for (int r = 0; r < 6; r++)
        for (int c = 0; c < 6; c++) g_cells.push_back(data_cell(r, c, 0b01));
    open({0});
    Heading h = {};
    uuid_set(h.id, "cccccccc-0000-4000-8000-000000000001");
    h.label = create_text_from_char_string("Group");
    // Places the heading at row slot 2, so the labels from there on move down by one. The same
    // Heading is used again for column slot 1 with another id.
    outline_add_heading(axis_outline(1), &h, 2, true);
    uuid_set(h.id, "cccccccc-0000-4000-8000-000000000002");
    outline_add_heading(axis_outline(2), &h, 1, true);
    // The label at row slot 4 stands for an unsaved insert.
    LazyLabelBuffer* rows = label_buffer_of_axis(1);
    int64_t slot4 = 4;
    // A database index of -1 marks the label as having no row in the data yet. It is changed in
    // place, so the slot keeps its label and hash.
    hmgetp_null(rows->by_slot, slot4)->value.db_index = -1;
    frame(0, 8, 0, 8);
    // j runs along the columns for rows 2 and 4, and along the rows for column 1.
    for (int32_t j = 0; j < 8; j++) {
        SCOPED_TRACE(j);
        EXPECT_EQ(at(2, j), EMPTY) << "a row heading";
        EXPECT_EQ(at(j, 1), EMPTY) << "a column heading";
        EXPECT_EQ(at(4, j), EMPTY) << "a staged insert";
    }
    // (0,0) lies before both headings and (3,2) after both. The second one shows that data is
    // still found where slots have moved away from the data's own indices.
    EXPECT_EQ(at(0, 0), RED);
    EXPECT_EQ(at(3, 2), RED);
}

TEST_F(Colouring, FreeLayoutDrawsACellOrObjectOnlyWhenSomethingShows)
{
    g_cells = {data_cell(0, 0, 0b01), data_cell(1, 1, 0)};
    open({0, 1});
    // The resolvers below answer from the cells this frame loaded. They take label hashes, since a
    // free layout has no slots to ask for.
    frame(0, 40, 0, 10);
    uint32_t colour = 0;
    uint8_t flags = 0;
    ASSERT_TRUE(g3_resolve_cell_render(row_hash(0), col_hash(0), &colour, &flags));
    EXPECT_EQ(colour, RED);
    EXPECT_EQ(flags, 2);
    ASSERT_TRUE(g3_resolve_cell_render(row_hash(1), col_hash(1), &colour, &flags));
    EXPECT_EQ(colour, DATA);
    EXPECT_FALSE(g3_resolve_cell_render(row_hash(2), col_hash(3), &colour, &flags)) << "no data, no state";
    EXPECT_FALSE(g3_resolve_cell_render(row_hash(0), 0xDEAD, &colour, &flags)) << "a label not resident";
    ctx->style.hide_cells = 1;
    // No frame is needed in between: the resolver reads the style at each call. The cell has data
    // and a red rule, but with both hidden there is nothing to draw.
    EXPECT_FALSE(g3_resolve_cell_render(row_hash(0), col_hash(0), &colour, &flags)) << "rules hidden";
    EXPECT_FALSE(g3_resolve_object_render(row_hash(1), col_hash(1), 0b10, &colour, &flags));
    ctx->style.hide_cells = 0;
    // The object brings its own mask, 0b10. Its cell (1,1) has data without a rule, so the half
    // blue is laid over DATA.
    ASSERT_TRUE(g3_resolve_object_render(row_hash(1), col_hash(1), 0b10, &colour, &flags));
    uint64_t applied = 0;
    EXPECT_EQ(colour, composite_cell_color(0b10, 0, 0, false, DATA, &applied));
}

// ---- Cell texts -------------------------------------------------------------------------------

namespace {

// The text pass with the UI library's recording backend: text measures half its size per byte,
// cap height 0.7 of the size. Cells are addressed by slot = database index (no headings).
class CellText : public ::testing::Test {
protected:
    void SetUp() override
    {
        // This fixture has no map and no database: values and visible range are put straight into
        // the context, and the modules are reset by hand.
        g3_testing_reset();
        cells_testing_reset();
        cells_colour_testing_reset();
        headings_register_hooks();
        labels_register_hooks();
        cells_register_colouring();
        h.init(256, 4u << 20);
        ctx = g3_context();
        ctx->style.cell_width = 200.0f;
        ctx->style.cell_height = 200.0f;
        ctx->style.display_text_size = 14.0f;
        ctx->style.display_text_color = 0xFF000000u;
        ctx->rows_start = 0;
        ctx->rows_end = 1;
        ctx->cols_start = 0;
        ctx->cols_end = 1;
        DisplayColumn d = {};
        d.column_name = create_text_from_char_string("v");
        d.axis = 2;
        arrput(ctx->display_columns, d);
        g_ui_map_hooks.view_transform = [](ViewTransform* out) {
            *out = {};
            out->zoom = 1.0f;
            out->pitch_x = out->pitch_y = 1000.0f;  // cell (r, c) centred at (c, r) x 1000
            return true;
        };
        // The overlay runs inside h.frame(). Changes to the context therefore show up in the
        // commands of the next draw, not at once.
        ui_panel_show(h.panel("map", UiRect{0, 0, 800, 600}, 0, [this](UiContext* u, UiPanel*) {
            frame_render_cell_text_overlay(ctx, u);
        }));
    }
    void TearDown() override
    {
        // This fixture does not derive from MapContextTest, so it has to take down each group of
        // hooks itself.
        cells_colour_testing_reset();
        g_ui_map_hooks = {};
        g_labels_hooks = {};
        g_headings_hooks = {};
        g_cell_text_hooks = {};
        g3_testing_reset();
    }
    void put(int64_t r, int64_t c, const std::string& text)
    {
        // The list starts as null and is allocated by the append. After the put it is left to the
        // context and not freed here. A put on a cell that already has a text replaces it.
        DisplayValue* list = nullptr;
        display_value_list_append(text.data(), (uint32_t)text.size(), &list);
        display_values_put(ctx, r, c, list);
    }
    // The batch of one frame: each item's text and position.
    struct Item {
        std::string text;
        float x, y;
    };
    std::vector<Item> draw()
    {
        // Runs a new frame each time, so texts() and draw() reflect the context as it is now. The
        // strings are copied out by length.
        h.frame();
        std::vector<Item> out;
        for (const UiCmd& c : h.commands_of(UI_CMD_TEXT_BATCH))
            for (uint32_t i = 0; i < c.as.text_batch.count; i++) {
                const UiTextBatchItem& it = c.as.text_batch.items[i];
                out.push_back({std::string(it.str, it.len), it.x, it.y});
            }
        return out;
    }
    std::vector<std::string> texts()
    {
        std::vector<std::string> out;
        for (const Item& i : draw()) out.push_back(i.text);
        return out;
    }

    UiHarness h;
    G3Context* ctx = nullptr;
};

}  // namespace

TEST_F(CellText, DisplayValuesSplitAtLineFeedsAndCutOnCharacterBoundaries)
{
    DisplayValue* l = nullptr;
    display_value_list_append("a\n\nb", 4, &l);
    ASSERT_EQ(arrlen(l), 2);
    EXPECT_STREQ(l[0].text.buffer, "a");
    EXPECT_STREQ(l[1].text.buffer, "b");
    // -1 stands for a line that has not been measured yet. Widths are filled in when the text is
    // drawn.
    EXPECT_EQ(l[1].width, -1.0f);
    // arrfree also sets the pointer to null, so the next append starts a new list instead of
    // adding to this one.
    arrfree(l);
    // 2,000 bytes of 99-byte lines: the first 1,020 bytes are read, and a two-byte character
    // across byte 1,020 is not split.
    std::string big;
    while (big.size() < 2000) big += std::string(99, 'x') + "\n";
    big.resize(2000);
    // The two-byte character occupies bytes 1,019 and 1,020, so the reading limit falls between
    // its halves. The half that would fit is dropped too.
    big.replace(1019, 2, "\xC3\xA9");
    display_value_list_append(big.data(), (uint32_t)big.size(), &l);
    ASSERT_EQ(arrlen(l), 11);
    EXPECT_EQ(l[10].text.length, 19u) << "the 11th line holds bytes 1,000..1,018";
    arrfree(l);
    // A line of 300 bytes keeps 255, or 254 when a character would be cut.
    std::string line(300, 'y');
    // Bytes 254 and 255 form one character. Keeping 255 bytes would keep just its first half, so
    // the cut moves back to 254.
    line.replace(254, 2, "\xC3\xA9");
    display_value_list_append(line.data(), (uint32_t)line.size(), &l);
    ASSERT_EQ(arrlen(l), 1);
    EXPECT_EQ(l[0].text.length, 254u);
    arrfree(l);
}

TEST_F(CellText, AnEmptyRuleValueKeepsTheOldOne)
{
    rule_value_overlay_put(1, 2, "hot", 3);
    // An empty text is not a way to delete. The entry goes away through rule_value_overlay_del
    // alone.
    rule_value_overlay_put(1, 2, "", 0);
    ASSERT_NE(rule_value_overlay_get(1, 2), nullptr);
    EXPECT_STREQ(rule_value_overlay_get(1, 2)->text.buffer, "hot");
    rule_value_overlay_del(1, 2);
    EXPECT_EQ(rule_value_overlay_get(1, 2), nullptr);
}

TEST_F(CellText, LinesAreCentredAndBrokenAtWordsAWideWordStandingAlone)
{
    // 14 px text: 7 px a byte. The cell's text area is 200 - 8 = 192 px wide.
    put(0, 0, "ab cd");
    std::vector<Item> one = draw();
    ASSERT_EQ(one.size(), 1u);
    EXPECT_FLOAT_EQ(one[0].x, -17.5f) << "35 px wide, centred on x 0";
    EXPECT_FLOAT_EQ(one[0].y, 0.0f - 7.0f + 7.0f + 4.9f) << "centre - total/2 + line/2 + cap/2";
    ctx->style.cell_width = 60.0f;  // 52 px: seven bytes
    // 52 px at 7 px a byte hold seven bytes. The 12-byte word needs 84 px and gets its own line,
    // and "cc dd" with five bytes fits on one.
    put(0, 0, "aa " + std::string(12, 'b') + " cc dd");
    EXPECT_EQ(texts(), (std::vector<std::string>{"aa", std::string(12, 'b'), "cc dd"}));
    // One word wider than the cell overflows it on one line.
    put(0, 0, std::string(20, 'z'));
    EXPECT_EQ(texts(), (std::vector<std::string>{std::string(20, 'z')}));
}

TEST_F(CellText, ATextKeeps32LinesAndABlockThatDoesNotFitShowsNothing)
{
    ctx->style.cell_width = 30.0f;  // 22 px: every three-byte word on its own line
    // Tall enough that 32 lines of 14 px, 448 px, fit easily. The missing 33rd line is thus due to
    // the limit on lines and not to the height.
    ctx->style.cell_height = 2000.0f;
    std::string words;
    for (int i = 0; i < 33; i++) words += "www ";
    put(0, 0, words);
    EXPECT_EQ(texts().size(), 32u);
    // Three 14 px lines need 42 px: 49 px (41 usable) shows none, 50 shows all.
    ctx->style.cell_width = 200.0f;
    put(0, 0, "a\nb\nc");
    // The 8 px margin applies to the height as well: 49 - 8 = 41 is one short of 42. The whole
    // block disappears then, rather than its last line.
    ctx->style.cell_height = 49.0f;
    EXPECT_TRUE(texts().empty());
    ctx->style.cell_height = 50.0f;
    EXPECT_EQ(texts().size(), 3u);
    // 8 px on screen has no text area.
    ctx->style.cell_height = 8.0f;
    EXPECT_TRUE(texts().empty());
}

TEST_F(CellText, ANewSizeMeasuresAgain)
{
    put(0, 0, "abcd");
    draw();
    CellKey k00 = make_cell_key(0, 0);
    // The pointer stays good for the rest of the test because nothing is put into the table
    // between the two draws.
    const DisplayValue* v = &hmgetp_null(ctx->display_values, k00)->value[0];
    EXPECT_FLOAT_EQ(v->width, 28.0f);
    // The width is kept with the value, so it has to be tied to the text size. Four bytes are 28
    // px at size 14 and 40 px at size 20; a stale width would put the text off centre.
    ctx->style.display_text_size = 20.0f;
    draw();
    EXPECT_FLOAT_EQ(v->width, 40.0f);
}

TEST_F(CellText, TheBatchHoldsAtMost4096Lines)
{
    // 100 x 50 cells with one line each are 5,000 lines, 904 more than the batch takes.
    ctx->rows_end = 100;
    ctx->cols_end = 50;
    for (int r = 0; r < 100; r++)
        for (int c = 0; c < 50; c++) put(r, c, "x");
    std::vector<UiCmd> before = h.commands_of(UI_CMD_TEXT_BATCH);
    EXPECT_EQ(draw().size(), 4096u);
    EXPECT_EQ(h.commands_of(UI_CMD_TEXT_BATCH).size(), 1u) << "one command for every cell";
}

// Cell values come from the database of the local user, selected by the display value keys.
class CellValuesText : public Colouring {};

TEST_F(CellValuesText, SelectedCellValuesShowAtMost100LinesAndNamesAreSortedOnce)
{
    auto add_value = [&](uint64_t r, uint64_t c, const char* name, const char* value) {
        CellValueOp op = {};
        op.op = CELL_VALUE_OP_UPSERT;
        op.value_name = name;
        op.value_text = value;
        // Writes straight to the database of the local user, past the editing path. Nothing tells
        // the context about it, so the test marks the names stale by hand.
        DbCellValueOpsReq req = {user_.c_str(), r, c, &op, 1};
        uint8_t changed = 0;
        ASSERT_EQ(db_apply_cell_value_ops(db_, &arena_, &req, &changed), 0);
    };
    add_value(5, 6, "b", "1");
    add_value(5, 7, "a", "2");
    add_value(5, 8, "b", "3");
    // A preset key no stored value uses. It must still appear among the names, while "b", stored
    // in two cells, appears once.
    snprintf(ctx->value_preset_keys[0], G3_VALUE_PRESET_KEY_CAP, "c");
    ctx->value_preset_key_count = 1;
    ctx->value_names_stale = 1;
    cell_value_names_ensure(ctx);
    ASSERT_EQ(ctx->value_names.count, 3);
    EXPECT_STREQ(ctx->value_names.names[0], "a");
    EXPECT_STREQ(ctx->value_names.names[1], "b");
    EXPECT_STREQ(ctx->value_names.names[2], "c");
    EXPECT_EQ(ctx->value_names_stale, 0);
    // 130 selected values on one resident cell: the cell draws 100 lines, and no value shows
    // before its name is selected.
    open({0});
    for (int i = 0; i < 130; i++) {
        char name[16];
        snprintf(name, sizeof name, "n%03d", i);
        add_value(row_hash(0), col_hash(0), name, "v");
    }
    UiHarness h;
    h.init(256, 4u << 20);
    g_ui_map_hooks.view_transform = [](ViewTransform* out) {
        *out = {};
        out->zoom = 1.0f;
        out->pitch_x = out->pitch_y = 1000.0f;
        return true;
    };
    ctx->style.cell_width = 400.0f;
    // 100 lines of 14 px need 1,400 px. The cell has room for far more, so the 100 found below is
    // the limit itself.
    ctx->style.cell_height = 4000.0f;
    ctx->style.display_text_size = 14.0f;
    ctx->rows_start = ctx->cols_start = 0;
    ctx->rows_end = ctx->cols_end = 1;
    ui_panel_show(
        h.panel("map", UiRect{0, 0, 800, 600}, 0, [this](UiContext* u, UiPanel*) { frame_render_cell_text_overlay(ctx, u); }));
    auto lines = [&] {
        h.frame();
        size_t n = 0;
        for (const UiCmd& c : h.commands_of(UI_CMD_TEXT_BATCH)) n += c.as.text_batch.count;
        return n;
    };
    EXPECT_EQ(lines(), 0u) << "no key selected";
    for (int i = 0; i < 130; i++) snprintf(ctx->display_value_keys.names[i], G3_NAME_TABLE_NAME_CAP, "n%03d", i);
    ctx->display_value_keys.count = 130;
    // The selected keys were changed directly in the context. The filter set made from them must
    // be dropped, or the overlay would go on using the earlier selection.
    kv_filter_set_invalidate();
    EXPECT_EQ(lines(), 100u);
    ctx->display_value_keys.count = 1;
    kv_filter_set_invalidate();
    h.frame();
    std::vector<UiCmd> batch = h.commands_of(UI_CMD_TEXT_BATCH);
    ASSERT_EQ(batch.size(), 1u);
    ASSERT_EQ(batch[0].as.text_batch.count, 1u);
    // A selected value is drawn with its name in front, and with a count of 1 just the first key
    // is left.
    EXPECT_EQ(std::string(batch[0].as.text_batch.items[0].str, batch[0].as.text_batch.items[0].len), "n000: v");
}

// ---- Manual cell states: writes, sync, loading ---------------------------------------------------

namespace {

// One kind-20 item as a peer sends it.
struct RawItem {
    uint8_t op;
    std::string entity;
    std::vector<uint8_t> blob;
};

// Builds the wire form by hand: eight bytes of row hash and eight of column hash, lowest byte
// first, then one byte of id length and the id. The entity id is worked out from the same three
// values unless a forged one is given.
RawItem raw_item(uint8_t op, uint64_t rh, uint64_t ch, const std::string& id, const char* forged = nullptr)
{
    RawItem r;
    r.op = op;
    r.blob.resize(17 + id.size());
    for (int i = 0; i < 8; i++) r.blob[i] = (uint8_t)(rh >> (8 * i)), r.blob[8 + i] = (uint8_t)(ch >> (8 * i));
    r.blob[16] = (uint8_t)id.size();
    memcpy(r.blob.data() + 17, id.data(), id.size());
    char e[MANUAL_STATE_ENTITY_ID_CAP];
    manual_state_entity_id(e, rh, ch, id.c_str());
    r.entity = forged ? forged : e;
    return r;
}

// The results point into the blobs of raw, so raw must outlive them and must not be changed in
// between.
std::vector<NetMutationItemIn> items_in(const std::vector<RawItem>& raw)
{
    std::vector<NetMutationItemIn> out;
    for (const RawItem& r : raw) {
        NetMutationItemIn in = {};
        in.kind = NET_KIND_CELL_MANUAL_STATE;
        in.op = r.op;
        snprintf(in.entity_id, sizeof in.entity_id, "%s", r.entity.c_str());
        in.blob = r.blob.data();
        in.blob_len = (uint16_t)r.blob.size();
        out.push_back(in);
    }
    return out;
}

class ManualStates : public Colouring {
protected:
    static void SetUpTestSuite()
    {
        Colouring::SetUpTestSuite();
        static bool registered = false;
        // Registered once per process. The suite's setup can run again, for example with
        // gtest_repeat, and must not register the same kinds a second time.
        if (!registered) cells_register_kinds();
        registered = true;
    }
    void SetUp() override
    {
        Colouring::SetUp();
        invalidations = 0;
        g_net_hooks.host_invalidate_map = [](const char*, uint32_t) { invalidations++; };
    }
    int db_rows(const std::string& where = "1") { return rows("cell_state_assignments", where); }
    // Role and context flag are set together, as for a participant who is looking at the host's
    // workspace.
    void join()
    {
        g_net_fakes.role = NET_ROLE_CLIENT;
        ctx->viewing_host_workspace = 1;
    }
    // Static, because the hook is a lambda without captures and cannot reach the fixture object.
    static inline int invalidations = 0;
};

}  // namespace

TEST_F(ManualStates, TheEntityIdIsFnv1aOfBothHashesAndTheId)
{
    char e[MANUAL_STATE_ENTITY_ID_CAP];
    manual_state_entity_id(e, 1, 2, "abc");
    // A fixed value pins the byte order and the order of the inputs. The host refuses an item
    // whose id does not match its contents, so peers that computed it differently could not
    // exchange states.
    EXPECT_STREQ(e, "cd369f0736b58c32");
}

TEST_F(ManualStates, AHostWritesStoresAndSendsEvenARepeatButNotAnUnknownState)
{
    g_net_fakes.role = NET_ROLE_HOST;
    ASSERT_TRUE(add_manual_state(11, 22, s0.c_str()));
    EXPECT_EQ(db_rows(), 1);
    EXPECT_TRUE(has_manual_state(11, 22, s0.c_str()));
    uint64_t rev = cell_revision();
    ASSERT_TRUE(add_manual_state(11, 22, s0.c_str()));
    EXPECT_EQ(cell_revision(), rev) << "the store did not change";
    EXPECT_EQ(db_rows(), 1);
    EXPECT_EQ(net_fakes_count(NET_KIND_CELL_MANUAL_STATE, NET_MUT_OP_UPSERT), 2) << "a repeat is still sent";
    // 16 bytes of hashes, one length byte and a 36-character id make 53.
    EXPECT_EQ(g_net_fakes.items[0].blob_len, 53u);
    EXPECT_EQ(invalidations, 2) << "the one local map, once per write";
    // Well formed as an id, but there is no such state in the database, so it is the write that
    // fails and not the parsing.
    const char* unknown = "dddddddd-0000-4000-8000-00000000000d";
    EXPECT_FALSE(add_manual_state(11, 22, unknown));
    EXPECT_FALSE(has_manual_state(11, 22, unknown));
    EXPECT_EQ(g_net_fakes.items.size(), 2u) << "a refused write sends nothing";
    ASSERT_TRUE(remove_manual_state(11, 22, s0.c_str()));
    EXPECT_EQ(db_rows(), 0);
    EXPECT_FALSE(has_manual_state(11, 22, s0.c_str()));
    EXPECT_EQ(net_fakes_count(NET_KIND_CELL_MANUAL_STATE, NET_MUT_OP_DELETE), 1);
    // A bulk call: zero hashes skipped everywhere, count 0 does nothing.
    uint64_t rows[3] = {1, 0, 3}, cols[3] = {4, 5, 6};
    ASSERT_TRUE(manual_state_bulk(1, rows, cols, 0, s1.c_str()));
    EXPECT_EQ(g_net_fakes.items.size(), 3u);
    // The pair (0, 5) is skipped in the database and on the wire alike: two rows are written, and
    // the sent items go from 3 to 5.
    ASSERT_TRUE(manual_state_bulk(1, rows, cols, 3, s1.c_str()));
    EXPECT_EQ(db_rows(), 2);
    EXPECT_EQ(g_net_fakes.items.size(), 5u);
    EXPECT_FALSE(has_manual_state(0 + 2, 5, s1.c_str()));
    EXPECT_TRUE(has_manual_state(3, 6, s1.c_str()));
    // A bulk of an unknown state rolls back whole.
    uint64_t more[2] = {7, 8};
    // The two rows from the bulk above remain and neither of the new pairs is added.
    EXPECT_FALSE(manual_state_bulk(1, more, more, 2, unknown));
    EXPECT_EQ(db_rows(), 2);
}

TEST_F(ManualStates, TheHostRefusesABadOpOrAForgedIdAndForwardsNothingOfIt)
{
    g_net_fakes.role = NET_ROLE_HOST;
    struct Case {
        const char* name;
        RawItem bad;
    };
    const Case cases[] = {
        {"op 2", raw_item(2, 1, 2, s0)},
        {"forged id", raw_item(0, 1, 2, s0, "0000000000000001")},
        {"zero hash", raw_item(0, 0, 2, s0)},
        {"nil id", raw_item(0, 1, 2, "00000000-0000-0000-0000-000000000000")},
        {"unknown state", raw_item(0, 1, 2, "dddddddd-0000-4000-8000-00000000000d")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_net_fakes.items.clear();
        // A usable item goes first, so each case also shows that a refusal does not undo what came
        // before it in the same batch.
        std::vector<RawItem> raw = {raw_item(0, 5, 6, s1), c.bad};
        std::vector<NetMutationItemIn> in = items_in(raw);
        EXPECT_EQ(net_mutation_host_apply(7, "", 1, in.data(), (int32_t)in.size()), NET_MUT_STATUS_REFUSED);
        ASSERT_EQ(g_net_fakes.items.size(), 1u) << "only the item before the refusal goes on";
        EXPECT_EQ(g_net_fakes.items[0].entity_id, raw[0].entity);
        EXPECT_EQ(db_rows("row_hash = 1"), 0);
    }
    // The usable item was applied once per case, five times in all, and still makes one row.
    EXPECT_EQ(db_rows("row_hash = 5"), 1);
    EXPECT_TRUE(has_manual_state(5, 6, s1.c_str()));
}

TEST_F(ManualStates, AParticipantIgnoresWhatItCannotReadAndAppliesTheRest)
{
    join();
    RawItem shortb = raw_item(0, 1, 2, s0);
    // 17 bytes of header and just three of the 36 id bytes that the length byte announces.
    shortb.blob.resize(20);
    // The one usable item stands last, so it can be applied only if the five before it did not end
    // the batch.
    std::vector<RawItem> raw = {raw_item(0, 0, 2, s0), shortb, raw_item(0, 1, 2, std::string(64, 'a')),
                                raw_item(0, 1, 2, "00000000-0000-0000-0000-000000000000"), raw_item(2, 1, 2, s0),
                                raw_item(0, 3, 4, s0)};
    std::vector<NetMutationItemIn> in = items_in(raw);
    EXPECT_EQ(net_mutation_client_apply("", in.data(), (int32_t)in.size()), NET_MUT_STATUS_OK);
    EXPECT_EQ(manual_state_store_remote()->id_count, 1);
    EXPECT_TRUE(has_manual_state(3, 4, s0.c_str()));
    EXPECT_EQ(db_rows(), 0) << "a participant writes nothing";
    // Leaving: the own store answers again.
    g_net_fakes.role = NET_ROLE_NONE;
    EXPECT_FALSE(has_manual_state(3, 4, s0.c_str()));
    manual_state_add_to(manual_state_store_own(), 3, 4, s1.c_str());
    EXPECT_TRUE(has_manual_state(3, 4, s1.c_str()));
}

TEST_F(ManualStates, LoadingKeepsTheUsersRowsAndPruningDropsAStateFromMemory)
{
    uint64_t rows[3] = {1, 2, 3}, cols[3] = {9, 9, 9};
    uint8_t sid[16];
    ASSERT_EQ(db_uuid_from_str(s0.c_str(), sid), 0);
    uint64_t written = 0;
    // The red state goes to three cells and the half blue to the first of them as well, so the
    // load should find 3 cells with 4 assignments.
    ASSERT_EQ(db_assign_cell_state_bulk(db_, &arena_, user_.c_str(), rows, cols, 3, sid, &written), 0);
    ASSERT_EQ(db_uuid_from_str(s1.c_str(), sid), 0);
    ASSERT_EQ(db_assign_cell_state_bulk(db_, &arena_, user_.c_str(), rows, cols, 1, sid, &written), 0);
    // Plain SQL brings in a row with a zero hash. It counts in the table, which then has 5 rows,
    // but not in the store.
    sqlite_exec("INSERT INTO cell_state_assignments (user_id, row_hash, col_hash, state_id) VALUES ('" + user_ +
                "', 0, 9, '" + s0 + "');");
    manual_state_add_to(manual_state_store_own(), 77, 77, s0.c_str());  // gone after the load
    cells_load_manual_states_from_db(ctx);
    EXPECT_EQ(manual_state_store_own()->cell_count, 3) << "the zero-hash row skipped";
    EXPECT_EQ(manual_state_store_own()->id_count, 4);
    EXPECT_TRUE(has_manual_state(1, 9, s1.c_str()));
    EXPECT_FALSE(has_manual_state(77, 77, s0.c_str()));
    // The request copy carries every pair.
    DbStateCountsReq req = {};
    Arena arena = {};
    cells_fill_req_manual_states(&arena, &req);
    // One entry per assignment and not per cell, so the cell with two states counts twice.
    EXPECT_EQ(req.manual_state_count, 4);
    uint64_t rev = cell_revision();
    manual_state_prune_state(manual_state_store_own(), s0.c_str());
    EXPECT_GT(cell_revision(), rev);
    // Cells 2 and 3 had nothing but the red state and leave the store with it. Cell 1 stays
    // because of its half blue.
    EXPECT_EQ(manual_state_store_own()->cell_count, 1);
    EXPECT_TRUE(has_manual_state(1, 9, s1.c_str()));
    EXPECT_EQ(db_rows(), 5) << "pruning touches memory only";
    manual_state_prune_state(manual_state_store_own(), s1.c_str());
    cells_fill_req_manual_states(&arena, &req);
    EXPECT_EQ(req.manual_state_count, 0);
    EXPECT_EQ(req.manual_states, nullptr);
    arena_free(&arena);
}

namespace {
struct Replay {
    std::vector<int> frame_items;
};
// Global for the same reason as the other records here: the send hook cannot capture.
Replay g_replay;
}  // namespace

TEST_F(ManualStates, TheJoinReplaySendsFramesOf192AndStopsAt65535)
{
    g_net_hooks.send_reliable = [](uint32_t conn, const uint8_t* b, uint32_t len) {
        EXPECT_EQ(conn, 9u);
        NetRb rb;
        net_rb_init(&rb, b, len);
        // Kind and batch start at values other than the expected ones, so a read that leaves them
        // untouched makes the checks fail.
        uint8_t kind = 0;
        uint32_t batch = 1;
        char scope[8];
        uint16_t n = 0;
        net_rb_u8(&rb, &kind);
        net_rb_u32(&rb, &batch);
        net_rb_str8(&rb, scope, sizeof scope);
        net_rb_u16(&rb, &n);
        EXPECT_TRUE(rb.ok);
        EXPECT_EQ(kind, 253);
        EXPECT_EQ(batch, 0u);
        g_replay.frame_items.push_back(n);
        return true;
    };
    uint8_t sid[16];
    ASSERT_EQ(db_uuid_from_str(s0.c_str(), sid), 0);
    std::vector<uint64_t> rows(70000), cols(70000, 5);
    // Hashes start at 1, since rows with a zero hash are skipped.
    for (size_t i = 0; i < rows.size(); i++) rows[i] = i + 1;
    uint64_t written = 0;
    ASSERT_EQ(db_assign_cell_state_bulk(db_, &arena_, user_.c_str(), rows.data(), cols.data(), 200, sid, &written), 0);
    g_replay = Replay();
    ASSERT_TRUE(net_manual_state_send_initial_sync_to(9));
    // 200 states fill one frame of 192 and leave 8 for a second.
    EXPECT_EQ(g_replay.frame_items, (std::vector<int>{192, 8}));
    // The first 200 cells are assigned again. That adds no rows, so the table holds 70,000 in the
    // end.
    ASSERT_EQ(db_assign_cell_state_bulk(db_, &arena_, user_.c_str(), rows.data(), cols.data(), 70000, sid, &written), 0);
    g_replay = Replay();
    testing::internal::CaptureStderr();
    ASSERT_TRUE(net_manual_state_send_initial_sync_to(9));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("manual cell-state join replay truncated: 65535 of 70000 sent\n"), std::string::npos) << err;
    int total = 0;
    for (int n : g_replay.frame_items) total += n;
    // 341 full frames carry 65,472 and a last one the remaining 63.
    EXPECT_EQ(total, 65535);
    // A failed send ends the replay.
    g_net_hooks.send_reliable = [](uint32_t, const uint8_t*, uint32_t) { return false; };
    testing::internal::CaptureStderr();
    EXPECT_FALSE(net_manual_state_send_initial_sync_to(9));
    testing::internal::GetCapturedStderr();
}

namespace {
int g_frame_requests = 0;
}  // namespace

TEST_F(ManualStates, AParticipantsBigBulkWaitsForFreeEntriesAndKeepsItsOrder)
{
    join();
    g_frame_requests = 0;
    // Takes the current hooks and replaces one, so the others keep working.
    G3Hooks h = g3_hooks();
    h.request_frame_in = [](double) { g_frame_requests++; };
    g3_set_hooks(&h);
    const uint32_t N = 60000;
    std::vector<uint64_t> rows(N), cols(N, 5);
    for (uint32_t i = 0; i < N; i++) rows[i] = i + 1;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(manual_state_bulk(1, rows.data(), cols.data(), N, s0.c_str()));
    // 256 frames of 192 carry 49,152 items. The other 10,848 stay in the outbox until answers free
    // table entries.
    EXPECT_EQ(g_net_fakes.frames.size(), 256u) << "one table entry a frame";
    EXPECT_EQ(cells_manual_state_outbox_count(), (int64_t)(N - 256 * 192));
    EXPECT_EQ(g_frame_requests, 1) << "what waits asks for a frame, so an idle window pumps it";
    EXPECT_TRUE(has_manual_state(N, 5, s0.c_str())) << "the remote store took every cell at once";
    ASSERT_TRUE(add_manual_state(999999, 5, s1.c_str()));  // after the bulk, whatever is free
    // The single add queues behind the bulk even though it is small. Sending it ahead would break
    // the order in which the host applies the changes.
    EXPECT_EQ(cells_manual_state_outbox_count(), (int64_t)(N - 256 * 192 + 1));
    // Each round frees entries by answering frames and then lets the outbox refill them. The limit
    // of 100 rounds keeps a stuck outbox from hanging the test.
    for (int rounds = 0; cells_manual_state_outbox_count() > 0 && rounds < 100; rounds++) {
        net_fakes_answer(20);
        cells_manual_state_outbox_pump();
    }
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(cells_manual_state_outbox_count(), 0);
    int asked = g_frame_requests;
    cells_manual_state_outbox_pump();
    EXPECT_EQ(g_frame_requests, asked) << "an empty outbox waits for nothing";
    ASSERT_EQ(g_net_fakes.items.size(), (size_t)N + 1);
    for (uint32_t i = 0; i < N; i++) {
        char e[MANUAL_STATE_ENTITY_ID_CAP];
        manual_state_entity_id(e, rows[i], 5, s0.c_str());
        // Compares every item with the id expected at its position and stops at the first
        // mismatch, since one slip would otherwise report tens of thousands of failures.
        if (g_net_fakes.items[i].entity_id != e) {
            ADD_FAILURE() << "item " << i << " out of order";
            break;
        }
    }
    char last[MANUAL_STATE_ENTITY_ID_CAP];
    manual_state_entity_id(last, 999999, 5, s1.c_str());
    EXPECT_EQ(g_net_fakes.items.back().entity_id, last);
    for (int32_t n : g_net_fakes.frames) EXPECT_LE(n, 192);
}

// ---- The picture ----------------------------------------------------------------------------------

// A 6 x 4 grid coloured by the real pass and drawn through the real UI runtime and GPU layer, with
// the text overlay over it, written for a person to look at: the half blue front state blends
// over the red one where both hold, a manual state colours a cell without data, "1.0k" and a
// two-line text stand centred in their cells.
TEST_F(Colouring, Screenshot)
{
    // Entry 0 (front) half blue, entry 1 red.
    g_cells = {data_cell(0, 0, 0b11), data_cell(0, 1, 0), data_cell(1, 1, 0b10), data_cell(1, 2, 0b01),
               data_cell(2, 3, 0), data_cell(3, 5, 0b10)};
    open({1, 0});
    // Cell (2,0) is not in g_cells, so the manual state is all that colours it.
    manual_state_add_to(manual_state_store_own(), row_hash(2), col_hash(0), s1.c_str());
    frame(0, 4, 0, 6);
    DisplayValue* l = nullptr;
    display_value_list_append("1.0k", 4, &l);
    display_values_put(ctx, 0, 1, l);
    // The first list now belongs to the context. Without the reset, the second text would be
    // appended to it.
    l = nullptr;
    display_value_list_append("two\nlines", 9, &l);
    display_values_put(ctx, 2, 3, l);
    DisplayColumn d = {};
    d.column_name = create_text_from_char_string("v");
    d.axis = 2;
    arrput(ctx->display_columns, d);
    ctx->style.cell_width = 80.0f;
    ctx->style.cell_height = 60.0f;
    ctx->style.display_text_size = 16.0f;
    ctx->style.display_text_color = 0xFFFFFFFFu;
    ctx->rows_start = ctx->cols_start = 0;
    ctx->rows_end = 4;
    ctx->cols_end = 6;
    // Cell (r, c) centred at (100 + 90c, 80 + 70r) on screen.
    g_ui_map_hooks.view_transform = [](ViewTransform* out) {
        *out = {};
        out->zoom = 1.0f;
        out->grid_origin_x = 100.0f;
        out->grid_origin_y = 80.0f;
        out->pitch_x = 90.0f;
        out->pitch_y = 70.0f;
        return true;
    };
    ui_lib_runtime_init();
    UiContext* ui = ui_lib_runtime_context();
    // The rectangles start at 60 and 50 because the centres are at 100 and 80 and a cell is 80 x
    // 60. Both must agree with the transform above, or the texts would not sit in their cells.
    UiGlPanelFn fn = [this](UiContext* c, UiPanel*) {
        ui_draw_rect(c, UiRect{0, 0, 720, 560}, 0xFFFFFFFFu);
        for (int r = 0; r < 4; r++)
            for (int k = 0; k < 6; k++) gfx_cells_push(60.0f + 90.0f * (float)k, 50.0f + 70.0f * (float)r, 80, 60, at(r, k), 0);
        // The text goes above the cells' layer, as the map view draws it.
        ui_set_layer(c, GFX_CELL_LAYER + 1);
        frame_render_cell_text_overlay(ctx, c);
    };
    ui_gl_panel(ui, "map", UiRect{0, 0, 720, 560}, &fn, 8);
    ui_gl_frame();
    Pixels px = ui_gl_frame();
    std::string path = gl_fixture_output_dir() + "/cell_colouring.png";
    ASSERT_TRUE(gl_fixture_write_png(path, px));
    printf("picture: %s\n", path.c_str());
    uint64_t ignored;
    // Both states hold in (0,0), which also has data, so the base of the blend is DATA.
    uint32_t both = composite_cell_color(0b11, 0, 0, false, DATA, &ignored);
    // The probe is 5 px inside the cell's top left corner, away from the edge and from any text.
    EXPECT_TRUE(px.near(65, 55, Rgba{(uint8_t)channel(both, 0), (uint8_t)channel(both, 1), (uint8_t)channel(both, 2), 255}, 2))
        << "the blend of both states";
    EXPECT_TRUE(px.near(65 + 90, 55 + 70, Rgba{255, 0, 0, 255}, 2)) << "red alone";
    // Compares with the channels of EMPTY. It is enough that the cell differs from an empty one.
    EXPECT_FALSE(px.near(65, 55 + 140, Rgba{0xD6, 0xD0, 0xD0, 255}, 2)) << "the manual state colours a cell without data";
    int inked = 0;  // white text pixels inside the "1.0k" cell
    // Stays 5 px inside the cell (0,1), which covers x 150 to 230 and y 50 to 110, so the white
    // page around it is not counted as text.
    for (int y = 55; y < 105; y++)
        for (int x = 155; x < 225; x++) inked += px.near(x, y, Rgba{255, 255, 255, 255}, 40) ? 1 : 0;
    EXPECT_GT(inked, 20);
    ui_lib_runtime_shutdown();
}
