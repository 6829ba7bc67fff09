// ctest-labels: tiers model db peerinput
#include "maps/maps.h"
#include "queries/db_query_maps.h"

#include "storage/qel_db_sqlite.h"
#include "support/map_db_fixture.h"

#include <sqlite3.h>
#include <stb/stb_ds.h>
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// Tests how map records are saved, loaded, listed, deleted and swept in the fixture's SQLite
// database. Tests edit map_ and save it, then load the rows into loaded_ and compare fields, or
// compare text dumps of the tables before and after. Others trace the SQL statements a save runs,
// or plant rows with raw SQL to see how a load cleans them up. Saving updates an existing row, so
// the fixture adds a workspace and a map before each test body runs.
Text txt(const char* s) { return create_text_from_char_string(s); }

// dst must hold UUID_TEXT_SIZE bytes. Clearing it first removes any longer earlier id and leaves a
// terminator after the at most 36 characters copied. The text is not checked, so malformed ids
// pass through too.
void set_id(char* dst, const std::string& s)
{
    memset(dst, 0, UUID_TEXT_SIZE);
    memcpy(dst, s.c_str(), s.size() < 36 ? s.size() : 36);
}

// Prints n in lower-case hex in the first and last group, so 9 gives
// 00000009-0000-4000-8000-000000000009. The result is 36 characters long and differs for each n
// used here, but names no row by itself.
std::string fake_id(int n)
{
    char buf[40];
    snprintf(buf, sizeof buf, "%08x-0000-4000-8000-%012x", n, n);
    return buf;
}

// The fixed fractions 0.25 and -0.5 are values that a load keeps; 0.75 would be dropped. Hashes
// are taken as given, so a test can also build the zero hash that a save refuses.
CellFreePos fp(uint64_t rh, uint64_t ch, const char* obj, int32_t col, int32_t row)
{
    CellFreePos p = {};
    p.row_hash = rh;
    p.col_hash = ch;
    snprintf(p.object_id, sizeof p.object_id, "%s", obj);
    p.col_idx = col;
    p.row_idx = row;
    p.frac_x = 0.25f;
    p.frac_y = -0.5f;
    return p;
}

// Statement texts run on the application database while a trace is installed.
struct Trace {
    std::vector<std::string> sql;
    // For a statement event SQLite passes the SQL text in x, with its ? placeholders unexpanded,
    // so it can be compared with fixed strings. The text is copied because the pointer belongs to
    // SQLite. Returning 0 is what the trace interface expects.
    static int cb(unsigned type, void* ctx, void*, void* x)
    {
        if (type == SQLITE_TRACE_STMT) ((Trace*)ctx)->sql.push_back((const char*)x);
        return 0;
    }
    // The connection keeps the address of this object as its context, so stop has to run before
    // the Trace goes out of scope.
    void start(Db* db) { sqlite3_trace_v2(db->sqlite, SQLITE_TRACE_STMT, cb, this); }
    void stop(Db* db) { sqlite3_trace_v2(db->sqlite, 0, nullptr, nullptr); }
    // Adds 1 for each statement that begins with p; a statement shorter than p does not match.
    int count_prefix(const std::string& p) const
    {
        int n = 0;
        for (const std::string& s : sql) n += s.compare(0, p.size(), p) == 0;
        return n;
    }
};

// Ends in ");" where the batch prefix ends in "),(", so one statement can't be counted as both
// kinds.
const char* const FP_SINGLE =
    "INSERT INTO map_decoupled_positions (map_id,row_hash,col_hash,object_id,col_idx,row_idx,frac_x,frac_y) VALUES "
    "(?,?,?,?,?,?,?,?);";
const char* const FP_BATCH_PREFIX =
    "INSERT INTO map_decoupled_positions (map_id,row_hash,col_hash,object_id,col_idx,row_idx,frac_x,frac_y) VALUES "
    "(?,?,?,?,?,?,?,?),(";

class MapsQuery : public MapDbTest {
protected:
    // The base set-up runs first because the helpers below need its database. map_ then starts
    // from the new-map defaults under the id of a row that exists, which a save requires.
    void SetUp() override
    {
        MapDbTest::SetUp();
        ws_ = add_workspace("Main");
        map_id_ = add_map(ws_);
        map_init_new(&map_, map_id_.c_str());
    }
    // Both records own growable arrays that must be freed by hand. loaded_ starts zeroed, so this
    // also works for a test that never loads.
    void TearDown() override
    {
        free_map_inner_arrays(&map_);
        free_map_inner_arrays(&loaded_);
        MapDbTest::TearDown();
    }
    int save() { return db_save_map_data(db_, &arena_, map_id_.c_str(), &map_); }
    // Frees the lists of the previous load and resets the record to defaults, so nothing carries
    // over between loads. The loader's return code is passed on, since some tests expect it to
    // fail.
    int load()
    {
        free_map_inner_arrays(&loaded_);
        map_init_new(&loaded_, map_id_.c_str());
        return db_load_map_data(db_, &arena_, map_id_.c_str(), &loaded_);
    }
    // Every field and list of the record given a value that differs from the new-map defaults.
    void fill_full_map(int free_positions)
    {
        // Needs three entries in states_ beforehand: they are indexed here without a check, and a
        // legend entry naming a state that does not exist makes the save fail.
        Map& m = map_;
        m.name = txt("Full map é");
        m.node_pos_x = 12.5f;
        m.node_pos_y = -7.25f;
        m.node_hold_state = 2;
        m.row_name = txt("Region");
        set_id(m.row_asset_id, fake_id(1));
        m.col_name = txt("Product");
        set_id(m.col_asset_id, fake_id(2));
        m.row_common_key = txt("rk");
        m.col_common_key = txt("ck");
        set_id(m.cell_asset_id, fake_id(3));
        m.cell_name = txt("Value");
        m.cell_common_key = txt("cellk");
        set_id(m.value_asset_id, fake_id(4));
        m.is_row_empty = 1;
        m.is_col_empty = 1;
        m.is_empty_authored = 0;
        m.authored_axis = 2;
        // The values are positional, so they depend on the member order of the style struct. The
        // 1000000 for decoupled_origin_y is exactly the limit that a load clamps to, so it must
        // come back unchanged.
        m.style = {30, 31, 4, 5, 16, 0x11223344u, 9, 0xAABBCCDDu, 1, 1, 1, 0, -3.5f, 1000000.0f, 0};
        m.rows_sort.sort_type = MAP_SORT_TYPE_STATE;
        m.rows_sort.label_sort_type = 2;
        set_id(m.rows_sort.heading_id, fake_id(5));
        m.rows_sort.attribute = txt("attr");
        // Gives 0, -1000000007 and -2000000014, so negative band values are stored as well.
        for (int k = 0; k < 3; k++) {
            m.rows_sort.bands[k].label = txt("band");
            m.rows_sort.bands[k].value = -(int64_t)k * 1000000007;
        }
        // States go only with a sort by state. The column sort below is by column value, and a
        // save aborts if such a sort carries states.
        m.rows_sort.state_count = 3;
        for (int k = 0; k < 3; k++) set_id(m.rows_sort.state_ids[k], states_[k]);
        m.cols_sort.sort_type = MAP_SORT_TYPE_COLUMN_VALUE;
        m.cols_sort.attribute = txt("price");
        m.show_non_matching_rows = 1;
        m.show_non_matching_cols = 1;
        // The two coupled paint flags are set as 0 and 1 because a load keeps only pairs with
        // exactly one flag set, and would turn 1,1 or 0,0 into 1,0.
        m.legend_paint_coupled = 0;
        m.comp_legend_paint_coupled = 1;
        // The four count modes differ, so a column bound to the wrong field would show in the dump
        // or the checks.
        m.legend_count_mode_coupled = 4;
        m.legend_count_mode_decoupled = 1;
        m.comp_legend_count_mode_coupled = 2;
        m.comp_legend_count_mode_decoupled = 3;
        // Neither target map exists as a row. The save accepts that; links to missing maps are
        // removed by the connection sweep.
        MapConnection c1 = {}, c2 = {};
        set_id(c1.target_map_id, fake_id(6));
        c1.from_slot = 1;
        c1.to_slot = 0;
        set_id(c2.target_map_id, fake_id(7));
        c2.from_slot = 3;
        c2.to_slot = 2;
        arrput(m.connections, c1);
        arrput(m.connections, c2);
        m.collapsed_slots = 0x5;  // slots 0 and 2
        m.anchor_x[0] = 1.5f;
        m.anchor_y[0] = 2.5f;
        m.anchor_x[2] = -4.0f;
        m.anchor_y[2] = 8.0f;
        // arraddnptr grows the array by one and returns the new, uninitialised element; set_id
        // clears it before copying, so no stray bytes remain.
        for (int k = 0; k < 3; k++) set_id(*arraddnptr(m.slot_members[0], 1), fake_id(20 + k));
        set_id(*arraddnptr(m.slot_members[2], 1), fake_id(30));
        // Axis 0 fills the row lists and axis 1 the column lists. Row headings get ids from 40 to
        // 42 and column headings from 50 to 52, so the axes share none.
        for (int axis = 0; axis < 2; axis++) {
            for (int k = 0; k < 3; k++) {
                Heading h = {};
                set_id(h.id, fake_id(40 + axis * 10 + k));
                h.label = txt("Heading");
                h.level = k;
                h.idx = 10 + k;
                h.original_idx = 20 + k;
                // For k = 2 this is 2199023255552, which is lost if any step narrows the key to 32
                // bits.
                h.order_key = (int64_t)k << 40;
                h.color = 0xFF000000u | (uint32_t)k;
                h.bold = (uint8_t)(k & 1);
                arrput(axis ? m.col_headings : m.row_headings, h);
            }
            // The top bit is set, so the hash has to survive storage in SQLite's signed 64-bit
            // integers. Adding the axis gives the columns a hash ending in 2.
            LabelShift s = {0xF000000000000001ull + (uint64_t)axis, 1, -5, 1};
            arrput(axis ? m.col_label_shifts : m.row_label_shifts, s);
        }
        LegendEntry e0 = {}, e1 = {};
        set_id(e0.state_id, states_[0]);
        e0.color_hidden = 1;
        set_id(e1.state_id, states_[1]);
        e1.count_hidden = 1;
        arrput(m.legend_entries, e0);
        arrput(m.legend_entries, e1);
        arrput(m.comp_legend_entries, e1);
        MapFilter f = {};
        set_id(f.asset_id, fake_id(1));
        f.name = txt("Region");
        f.value = txt("North");
        arrput(m.filters, f);
        MapRangeFilter rf = {};
        set_id(rf.asset_id, fake_id(2));
        rf.name = txt("price");
        rf.min_value = txt("1");
        rf.max_value = txt("9.5");
        rf.column_type = 1;
        arrput(m.range_filters, rf);
        SortSpec hs = {};
        hs.sort_type = 1;
        // This is the id of the second row heading made above, 40 + 0 + 1.
        set_id(hs.heading_id, fake_id(41));
        hs.attribute = txt("x");
        arrput(m.heading_sorts, hs);
        DisplayColumn d1 = {txt("price"), 1, 1}, d2 = {txt("day"), 2, 2};
        arrput(m.display_columns, d1);
        arrput(m.display_columns, d2);
        LabelRange r = {0, 9};
        arrput(m.row_ownership.ranges, r);
        arrput(m.row_ownership.idx_values, (int64_t)12);
        // Only the top bit is set, which as a signed 64-bit number is the smallest one there is.
        arrput(m.col_ownership.hash_values, 0x8000000000000000ull);
        set_id(*arraddnptr(m.state_filter.state_ids, 1), states_[2]);
        m.state_filter.include_other = 1;
        m.state_filter.apply_rows = 1;
        // Even positions have an empty object id and odd ones "obj". Both hashes stay above zero
        // for each k, because a save aborts on a zero hash.
        for (int k = 0; k < free_positions; k++)
            arrput(m.cell_free_positions, fp(0x9000000000000000ull + (uint64_t)k, (uint64_t)k + 1, k % 2 ? "obj" : "",
                                             k, -k));
        Cellframe cf = {};
        set_id(cf.cellframe_id, fake_id(60));
        cf.name = txt("Frame");
        cf.tl_col_idx = 1;
        cf.br_row_idx = 4;
        cf.tl_frac_x = -0.5f;
        cf.br_frac_y = 0.25f;
        cf.border_color = 0xFFB9B6B6u;
        cf.bold = 1;
        cf.text_size = 14.0f;
        cf.z_rank = 0;
        arrput(m.cellframes, cf);
    }

    std::string ws_;
    std::string map_id_;
    // Ids of state rows, filled by the test itself before it calls fill_full_map.
    std::vector<std::string> states_;
    // The record a test edits and save() writes.
    Map map_ = {};
    // The record load() fills; kept apart from map_ so that the two can be compared.
    Map loaded_ = {};
};

TEST_F(MapsQuery, FullMapRoundTripsAndASecondSaveLeavesTheSameRows)
{
    for (const char* n : {"a", "b", "c"}) states_.push_back(add_state(n));
    // 300 positions are more than one batch of 256, so rows from both the batched and the single
    // inserts are read back.
    fill_full_map(300);
    ASSERT_EQ(save(), 0);
    std::string first = dump_map(map_id_);
    ASSERT_EQ(load(), 0);
    const Map& l = loaded_;
    EXPECT_TRUE(text_equals(&l.name, &map_.name));
    EXPECT_EQ(l.node_hold_state, 2);
    EXPECT_STREQ(l.row_asset_id, map_.row_asset_id);
    EXPECT_STREQ(l.value_asset_id, map_.value_asset_id);
    EXPECT_EQ(l.authored_axis, 2);
    EXPECT_EQ(l.style.text_color, 0x11223344u);
    EXPECT_EQ(l.style.display_text_color, 0xAABBCCDDu);
    EXPECT_EQ(l.style.decoupled_origin_y, 1000000.0f);
    EXPECT_EQ(l.rows_sort.state_count, 3);
    EXPECT_STREQ(l.rows_sort.state_ids[2], states_[2].c_str());
    // Third band: -2 * 1000000007.
    EXPECT_EQ(l.rows_sort.bands[2].value, -2000000014);
    EXPECT_EQ(l.legend_paint_coupled, 0);
    EXPECT_EQ(l.comp_legend_paint_coupled, 1);
    EXPECT_EQ(l.legend_count_mode_coupled, 4);
    ASSERT_EQ(arrlen(l.connections), 2);
    EXPECT_EQ(l.connections[1].from_slot, 3);
    EXPECT_EQ(l.collapsed_slots, 0x5);
    EXPECT_EQ(l.anchor_x[2], -4.0f);
    EXPECT_EQ(arrlen(l.slot_members[0]), 3);
    // Members were added as 20, 21 and 22, so the last one also checks that their order is kept.
    EXPECT_STREQ(l.slot_members[0][2], fake_id(22).c_str());
    EXPECT_EQ(arrlen(l.row_headings), 3);
    EXPECT_EQ(l.col_headings[2].order_key, (int64_t)2 << 40);
    EXPECT_EQ(l.col_label_shifts[0].hash, 0xF000000000000002ull);
    EXPECT_EQ(arrlen(l.legend_entries), 2);
    EXPECT_EQ(arrlen(l.comp_legend_entries), 1);
    EXPECT_EQ(l.range_filters[0].column_type, 1);
    EXPECT_EQ(arrlen(l.heading_sorts), 1);
    EXPECT_EQ(l.display_columns[1].axis, 2);
    EXPECT_EQ(l.row_ownership.ranges[0].range_end, 9);
    EXPECT_EQ(l.row_ownership.idx_values[0], 12);
    EXPECT_EQ(l.col_ownership.hash_values[0], 0x8000000000000000ull);
    EXPECT_EQ(l.state_filter.include_other, 1);
    EXPECT_EQ(arrlen(l.state_filter.state_ids), 1);
    ASSERT_EQ(arrlen(l.cell_free_positions), 300);
    EXPECT_EQ(l.cell_free_positions[299].row_hash, 0x9000000000000000ull + 299);
    EXPECT_STREQ(l.cell_free_positions[299].object_id, "obj");
    EXPECT_EQ(l.cell_free_positions[299].row_idx, -299);
    EXPECT_EQ(l.cfp_bulk_gate, -1);
    ASSERT_EQ(arrlen(l.cellframes), 1);
    EXPECT_EQ(l.cellframes[0].border_color, 0xFFB9B6B6u);

    // Saving what was loaded writes exactly the same rows.
    ASSERT_EQ(db_save_map_data(db_, &arena_, map_id_.c_str(), &loaded_), 0);
    EXPECT_EQ(dump_map(map_id_), first);
}

// Pins the full statement sequence of a save. A new column, a new child table or a changed order
// in the save has to be matched here.
TEST_F(MapsQuery, EmptyMapSaveRunsTheUpdateSixteenDeletesAndOneOptionsRow)
{
    Trace t;
    t.start(db_);
    ASSERT_EQ(save(), 0);
    t.stop(db_);
    // The whole save is one transaction, so the expected list starts with BEGIN and ends with
    // COMMIT.
    std::vector<std::string> want = {"BEGIN;"};
    std::string upd = "UPDATE maps SET name=?, node_pos_x=?, node_pos_y=?, node_hold_state=?, row_name=?, "
                      "row_asset_id=?, col_name=?, col_asset_id=?, row_common_key=?, col_common_key=?, "
                      "cell_asset_id=?, cell_name=?, cell_common_key=?, value_asset_id=?, is_row_empty=?, "
                      "is_col_empty=?, is_empty_authored=?, authored_axis=?, cell_width=?, cell_height=?, "
                      "horizontal_padding=?, vertical_padding=?, text_size=?, text_color=?, display_text_size=?, "
                      "display_text_color=?, hide_cells=?, hide_display_values=?, show_cell_values=?, "
                      "row_sort_type=?, row_sort_label_type=?, row_sort_heading_id=?, row_sort_attribute=?, "
                      "row_sort_pareto1_label=?, row_sort_pareto1_value=?, row_sort_pareto2_label=?, "
                      "row_sort_pareto2_value=?, row_sort_pareto3_label=?, row_sort_pareto3_value=?, "
                      "col_sort_type=?, col_sort_label_type=?, col_sort_heading_id=?, col_sort_attribute=?, "
                      "col_sort_pareto1_label=?, col_sort_pareto1_value=?, col_sort_pareto2_label=?, "
                      "col_sort_pareto2_value=?, col_sort_pareto3_label=?, col_sort_pareto3_value=?, "
                      "show_non_matching_rows=?, show_non_matching_cols=?, snap_to_grid=?, legend_paint_coupled=?, "
                      "legend_paint_decoupled=?, comp_legend_paint_coupled=?, comp_legend_paint_decoupled=?, "
                      "legend_count_mode_coupled=?, legend_count_mode_decoupled=?, comp_legend_count_mode_coupled=?, "
                      "comp_legend_count_mode_decoupled=?, decoupled_origin_x=?, decoupled_origin_y=?, "
                      "show_reset_area=? WHERE id=?;";
    want.push_back(upd);
    // A save does not compare lists: it clears each child table for this map, even when there is
    // nothing to write back. The names must stand in the order in which the save runs them.
    for (const char* table :
         {"map_headings", "map_label_shifts", "map_legend_entries", "map_filters", "map_range_filters",
          "map_heading_sorts", "map_connections", "map_display_columns", "map_label_ownership", "map_sort_states",
          "map_state_filter_opts", "map_state_filter_states", "map_slot_collapses", "map_slot_collapse_members",
          "map_decoupled_positions", "map_cellframes"})
        want.push_back(std::string("DELETE FROM ") + table + " WHERE map_id = ?;");
    // Unlike the other child tables, this one gets its row even when the options are at their
    // defaults.
    want.push_back("INSERT INTO map_state_filter_opts (map_id,include_other,apply_rows,apply_cols) VALUES (?,?,?,?);");
    want.push_back("COMMIT;");
    EXPECT_EQ(t.sql, want);
    EXPECT_EQ(rows("map_state_filter_opts", "map_id = '" + map_id_ + "'"), 1);
    // The new-map text size is 12; the ".0" shows that it is stored as a floating-point number.
    EXPECT_EQ(sqlite_one("SELECT text_size FROM maps WHERE id = '" + map_id_ + "';"), "12.0");
}

TEST_F(MapsQuery, FreePositionsGoInBatchesOf256AndTheRestOneByOne)
{
    struct Case {
        int count;
        int batches;
        int singles;
    };
    // 300 splits into one batch of 256 and 44 singles, 256 fills a batch exactly, and 255 falls
    // one short, so all of its rows go singly.
    for (Case c : {Case{300, 1, 44}, Case{256, 1, 0}, Case{255, 0, 255}}) {
        SCOPED_TRACE(c.count);
        // Empties the list but keeps its memory, so each case starts from no positions.
        arrsetlen(map_.cell_free_positions, 0);
        // The + 1 keeps the first row hash from being zero.
        for (int k = 0; k < c.count; k++) arrput(map_.cell_free_positions, fp((uint64_t)k + 1, 7, "", k, 0));
        Trace t;
        t.start(db_);
        ASSERT_EQ(save(), 0);
        t.stop(db_);
        EXPECT_EQ(t.count_prefix(FP_BATCH_PREFIX), c.batches);
        EXPECT_EQ(t.count_prefix(FP_SINGLE), c.singles);
        // The counts go down from case to case, so this also shows that the rows of the previous
        // save were replaced and not added to.
        EXPECT_EQ(rows("map_decoupled_positions", "map_id = '" + map_id_ + "'"), c.count);
    }
}

TEST_F(MapsQuery, DiffSaveTouchesOnlyItsRows)
{
    // Row hashes run from 1 to 10 and column indexes from 0 to 9; the checks below rely on this
    // offset of one.
    for (int k = 0; k < 10; k++) arrput(map_.cell_free_positions, fp((uint64_t)k + 1, 1, "", k, 0));
    ASSERT_EQ(save(), 0);
    std::vector<CellFreePos> inserts;
    // Hashes 1000 to 1599 with column hash 2 can't collide with the ten saved rows.
    for (int k = 0; k < 600; k++) inserts.push_back(fp(1000 + (uint64_t)k, 2, "o", k, 1));
    // A position is named by row hash, column hash and object id together, so all three must match
    // the saved row.
    CellFreePosKey removal = {3, 1, ""};
    // Carries the key of an existing row with new cell indexes, 77 and 78.
    CellFreePos update = fp(5, 1, "", 77, 78);
    // The diff only points at these locals and holds their counts, so they must outlive the call.
    CellFreePosDiff diff = {&removal, 1, inserts.data(), 600, &update, 1};
    Trace t;
    t.start(db_);
    ASSERT_EQ(db_save_map_data_with_fp_diff(db_, &arena_, map_id_.c_str(), &map_, &diff), 0);
    t.stop(db_);
    // 600 inserts make 2 * 256 = 512 batched rows and 88 single ones.
    EXPECT_EQ(t.count_prefix(FP_BATCH_PREFIX), 2);
    EXPECT_EQ(t.count_prefix(FP_SINGLE), 88);
    // map_ still lists its ten old positions; a full rewrite would have deleted the table's rows
    // first and lost the 600 new ones.
    EXPECT_EQ(t.count_prefix("DELETE FROM map_decoupled_positions WHERE map_id = ?;"), 0) << "no rewrite";
    std::string m = "map_id = '" + map_id_ + "'";
    EXPECT_EQ(rows("map_decoupled_positions", m), 10 - 1 + 600);
    EXPECT_EQ(rows("map_decoupled_positions", m + " AND row_hash = 3"), 0);
    EXPECT_EQ(sqlite_one("SELECT col_idx || ',' || row_idx FROM map_decoupled_positions WHERE row_hash = 5;"), "77,78");
    // Hash 9 was written with k = 8.
    EXPECT_EQ(sqlite_one("SELECT col_idx FROM map_decoupled_positions WHERE row_hash = 9;"), "8") << "untouched";
}

TEST_F(MapsQuery, LoadNormalisesStoredValues)
{
    ASSERT_EQ(save(), 0);
    std::string m = "WHERE id = '" + map_id_ + "'";
    std::string c = "'" + map_id_ + "'";
    // One damaged record: sql plants the values past the save code, and check looks at what a load
    // makes of them.
    struct Case {
        const char* name;
        std::string sql;
        std::function<void(const Map&)> check;
    };
    // The id is cut to 35 characters; the case below also appends "ab" to get 37, so both wrong
    // lengths are covered.
    std::string short_id = fake_id(9).substr(0, 35);
    std::string not_hex = "g" + fake_id(9).substr(1), upper = "0000000A-0000-4000-8000-00000000000A";
    // The paint checks pack two flags into one number, coupled as tens. Both set or both clear
    // load as 10, while 0 and 5 load as 1, because a stored non-zero flag reads as 1.
    const Case cases[] = {
        {"paint 1,1", "UPDATE maps SET legend_paint_coupled = 1, comp_legend_paint_coupled = 1 " + m,
         [](const Map& l) { EXPECT_EQ(l.legend_paint_coupled * 10 + l.comp_legend_paint_coupled, 10); }},
        {"paint 0,0", "UPDATE maps SET legend_paint_decoupled = 0, comp_legend_paint_decoupled = 0 " + m,
         [](const Map& l) { EXPECT_EQ(l.legend_paint_decoupled * 10 + l.comp_legend_paint_decoupled, 10); }},
        {"paint 0,1 kept", "UPDATE maps SET legend_paint_coupled = 0, comp_legend_paint_coupled = 5 " + m,
         [](const Map& l) { EXPECT_EQ(l.legend_paint_coupled * 10 + l.comp_legend_paint_coupled, 1); }},
        {"count modes 7 and -1",
         "UPDATE maps SET legend_count_mode_coupled = 7, comp_legend_count_mode_decoupled = -1, "
         "legend_count_mode_decoupled = 3 " + m,
         [](const Map& l) {
             // A mode out of range falls back to 0 while the valid 3 in the same row is kept, so
             // each field is judged by itself.
             EXPECT_EQ(l.legend_count_mode_coupled, 0);
             EXPECT_EQ(l.comp_legend_count_mode_decoupled, 0);
             EXPECT_EQ(l.legend_count_mode_decoupled, 3);
         }},
        {"origin clamp", "UPDATE maps SET decoupled_origin_x = 2e6, decoupled_origin_y = -3e7 " + m,
         [](const Map& l) {
             EXPECT_EQ(l.style.decoupled_origin_x, 1000000.0f);
             EXPECT_EQ(l.style.decoupled_origin_y, -1000000.0f);
         }},
        {"origin not finite", "UPDATE maps SET decoupled_origin_x = 9e999, decoupled_origin_y = -9e999 " + m,
         [](const Map& l) {
             // 9e999 is too large for a double, so SQLite stores infinity. Such an origin becomes
             // 0, not the clamp limit.
             EXPECT_EQ(l.style.decoupled_origin_x, 0.0f);
             EXPECT_EQ(l.style.decoupled_origin_y, 0.0f);
         }},
        {"35-character id", "UPDATE maps SET row_asset_id = '" + short_id + "', value_asset_id = '" + short_id + "ab' " + m,
         [](const Map& l) {
             // An id of the wrong length is emptied rather than cut or padded.
             EXPECT_STREQ(l.row_asset_id, "");
             EXPECT_STREQ(l.value_asset_id, "");
         }},
        {"ids of 36 characters", "UPDATE maps SET row_asset_id = '" + not_hex + "', col_asset_id = '" + upper +
             "', value_asset_id = '" UUID_NONE_TEXT "', cell_asset_id = '" + fake_id(9) + "' " + m,
         [](const Map& l) {
             // All four ids have the right length, so only their characters can decide between
             // them.
             EXPECT_STREQ(l.row_asset_id, "") << "not hex";
             EXPECT_STREQ(l.col_asset_id, "") << "upper case is not the stored form";
             EXPECT_STREQ(l.value_asset_id, UUID_NONE_TEXT) << "the all-zero id is the stored none";
             EXPECT_STREQ(l.cell_asset_id, fake_id(9).c_str());
         }},
        {"authored axis 7 and hold state 9", "UPDATE maps SET authored_axis = 7, node_hold_state = 9 " + m,
         [](const Map& l) {
             EXPECT_EQ(l.authored_axis, 0);
             EXPECT_EQ(l.node_hold_state, 0);
         }},
        {"frame text size and z order",
         "INSERT INTO map_cellframes (map_id, cellframe_id, text_size, z_rank) VALUES (" + c + ", 'b', 0, 5), (" + c +
             ", 'a', -2, 1), (" + c + ", 'c', 16, 4294967295);",
         [](const Map& l) {
             // Rows go in as b, a, c with ranks 5, 1 and 4294967295, and come back ordered by
             // rank. Sizes of 0 and below turn into 12, while 16 is kept.
             ASSERT_EQ(arrlen(l.cellframes), 3);
             EXPECT_EQ(l.cellframes[0].text_size, 12.0f);
             EXPECT_EQ(l.cellframes[0].z_rank, 1);
             EXPECT_EQ(l.cellframes[1].text_size, 12.0f);
             EXPECT_EQ(l.cellframes[2].text_size, 16.0f);
             // The cast compares the 32-bit value whether or not the field is signed. The frame
             // coming last shows that the rank was not sorted as -1.
             EXPECT_EQ((uint32_t)l.cellframes[2].z_rank, 4294967295u);
         }},
        {"70 frames keep the 64 lowest ranks",
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 70) "
         "INSERT INTO map_cellframes (map_id, cellframe_id, z_rank) SELECT " + c + ", 'f' || i, 100 - i FROM n;",
         [](const Map& l) {
             // Ranks run from 99 down to 30 in insertion order. The cut comes after sorting, so 30
             // to 93 stay and 94 to 99 go.
             ASSERT_EQ(arrlen(l.cellframes), 64);
             EXPECT_EQ(l.cellframes[0].z_rank, 30);
             EXPECT_EQ(l.cellframes[63].z_rank, 93);
         }},
        {"70 sort states keep the first 64",
         "UPDATE maps SET row_sort_type = 4 " + m +
             "; WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 69) "
             "INSERT INTO map_sort_states (map_id, axis, state_id, sort_order) SELECT " + c +
             ", 1, printf('%08d-0000-4000-8000-000000000000', i), 69 - i FROM n;",
         [](const Map& l) {
             // sort_order is 69 - i, so the state inserted last comes first. The case also sets
             // the sort type, because states are not kept under every type.
             EXPECT_EQ(l.rows_sort.state_count, 64);
             EXPECT_STREQ(l.rows_sort.state_ids[0], "00000069-0000-4000-8000-000000000000");
         }},
        {"slot 4 ignored",
         "INSERT INTO map_slot_collapses (map_id, slot, anchor_x) VALUES (" + c + ", 4, 1), (" + c + ", 1, 2);",
         [](const Map& l) {
             // Slot 1 sets bit 1, which is 0x2; slot 4 sets no bit at all.
             EXPECT_EQ(l.collapsed_slots, 0x2);
             EXPECT_EQ(l.anchor_x[1], 2.0f);
         }},
        {"300 slot members keep 256",
         "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 299) "
         "INSERT INTO map_slot_collapse_members (map_id, slot, member_map_id, sort_order) SELECT " + c +
             ", 3, printf('%08d-0000-4000-8000-000000000000', i), i FROM n;",
         [](const Map& l) {
             // Sort orders run from 0 to 299, so the members kept are 0 to 255 and the last one
             // has number 255.
             ASSERT_EQ(arrlen(l.slot_members[3]), 256);
             EXPECT_STREQ(l.slot_members[3][255], "00000255-0000-4000-8000-000000000000");
         }},
        // Rows a save would stop on: left out on load, so the next save of the loaded map works.
        {"a free position with a zero hash, one with a fraction out of range",
         "INSERT INTO map_decoupled_positions (map_id, row_hash, col_hash, object_id, col_idx, row_idx, frac_x, "
         "frac_y) VALUES (" + c + ", 0, 7, '', 1, 1, 0, 0), (" + c + ", 7, 7, '', 2, 2, 0.75, 0), (" + c +
             ", 8, 8, '', 3, 3, 0.25, -0.5);",
         [this](const Map& l) {
             ASSERT_EQ(arrlen(l.cell_free_positions), 1);
             EXPECT_EQ(l.cell_free_positions[0].row_hash, 8u);
             // A zero hash aborts a save, so this succeeds only if the load really left that row
             // out.
             EXPECT_EQ(db_save_map_data(db_, &arena_, map_id_.c_str(), &l), 0);
         }},
        {"a column-value sort with sort states",
         "UPDATE maps SET col_sort_type = 5, col_sort_attribute = 'Region' " + m +
             "; INSERT INTO map_sort_states (map_id, axis, state_id, sort_order) VALUES (" + c +
             ", 2, '00000001-0000-4000-8000-000000000000', 0);",
         [this](const Map& l) {
             // The sort itself survives and only its states go, since a save aborts on a
             // column-value sort with states.
             EXPECT_EQ(l.cols_sort.sort_type, 5);
             EXPECT_EQ(l.cols_sort.state_count, 0);
             EXPECT_EQ(db_save_map_data(db_, &arena_, map_id_.c_str(), &l), 0);
         }},
        {"10000 headings keep 9999",
         "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 9999) "
         "INSERT INTO map_headings (map_id, axis, heading_id, level) SELECT " + c + ", 2, '', i FROM n;",
         [](const Map& l) {
             // The planted rows have axis 2, which is the column side, so the row headings must
             // stay empty.
             EXPECT_EQ(arrlen(l.col_headings), 9999);
             EXPECT_EQ(arrlen(l.row_headings), 0);
         }},
    };
    // Dump of the undamaged record, compared again after the last case.
    std::string clean = dump_map(map_id_);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ASSERT_EQ(save(), 0);  // back to the saved record
        ASSERT_EQ(db_sqlite_exec(db_, k.sql.c_str()), 0);
        ASSERT_EQ(load(), 0);
        k.check(loaded_);
        // The getter must agree with the loaded field, including when the stored axis was out of
        // range.
        EXPECT_EQ(get_map_authored_axis(&loaded_), loaded_.authored_axis);
        sqlite_exec("DELETE FROM map_cellframes; DELETE FROM map_sort_states; DELETE FROM map_slot_collapses; "
                    "DELETE FROM map_slot_collapse_members; DELETE FROM map_headings; "
                    "DELETE FROM map_decoupled_positions;");
    }
    // A final save has to bring back the starting rows exactly, so no case leaves damage that a
    // save can't undo.
    ASSERT_EQ(save(), 0);
    EXPECT_EQ(dump_map(map_id_), clean);
}

TEST_F(MapsQuery, LoadRulesOnSaveSideDropWhatTheyMust)
{
    // Zero and repeated label-shift hashes; states of a sort that is not by state.
    LabelShift a = {5, 1, 0, 0}, zero = {0, 1, 0, 0};
    // The hashes 5, 0 and 5 leave one row: the zero is dropped and the repeat is written once. The
    // same hash on the column axis is kept, so repeats count only within an axis.
    arrput(map_.row_label_shifts, a);
    arrput(map_.row_label_shifts, zero);
    arrput(map_.row_label_shifts, a);
    arrput(map_.col_label_shifts, a);
    // With this sort type leftover states are skipped quietly, while under a column-value sort
    // they would abort the save.
    map_.cols_sort.sort_type = 1;
    map_.cols_sort.state_count = 2;
    ASSERT_EQ(save(), 0);
    std::string m = "map_id = '" + map_id_ + "'";
    EXPECT_EQ(rows("map_label_shifts", m + " AND axis = 1"), 1);
    EXPECT_EQ(rows("map_label_shifts", m + " AND axis = 2"), 1);
    EXPECT_EQ(rows("map_sort_states", m), 0);
    ASSERT_EQ(load(), 0);
    EXPECT_EQ(loaded_.cols_sort.state_count, 0);
}

TEST_F(MapsQuery, AReadErrorInAChildTableFailsTheLoad)
{
    MapFilter f = {};
    f.name = txt("Region");
    // Saves one filter, so the table has a row to read when the load reaches it.
    arrput(map_.filters, f);
    ASSERT_EQ(save(), 0);
    // A child table whose rows fail while they are read (not when the select is prepared).
    sqlite_exec("ALTER TABLE map_filters RENAME TO map_filters_kept;"
                "CREATE VIEW map_filters AS SELECT map_id, asset_id, json_extract('{', '$') AS name, value "
                "FROM map_filters_kept;");
    // The view has all the expected columns, so the select prepares; the broken JSON text raises
    // its error only while running. The captured message must name the table that failed.
    testing::internal::CaptureStderr();
    EXPECT_EQ(load(), -1) << "a partial record must not pass for a whole one";
    EXPECT_NE(testing::internal::GetCapturedStderr().find("db_load_map_data: map_filters read failed"),
              std::string::npos);
}

TEST_F(MapsQuery, MissingRowLoadsNothing)
{
    // load() is not used here because it resets loaded_ and asks for the fixture's own map. The
    // preset name then shows that a missing row leaves the record as it was.
    map_init_new(&loaded_, map_id_.c_str());
    loaded_.name = txt("kept");
    std::string other = fake_id(77);
    EXPECT_EQ(db_load_map_data(db_, &arena_, other.c_str(), &loaded_), -3);
    EXPECT_STREQ(loaded_.name.buffer, "kept");
}

TEST_F(MapsQuery, AuthoredAxisIsProbedForAMixedMap)
{
    // Column r holds x and y, while column c holds only spaces and an empty field, so c counts as
    // empty.
    std::string file = add_csv("mixed.csv", "r,c\nx,  \ny,\n");
    // Rows and columns take their headings from the same file, so only the column names decide the
    // result.
    set_id(map_.row_asset_id, file);
    set_id(map_.col_asset_id, file);
    map_.is_empty_authored = 1;
    struct Case {
        const char* row;
        const char* col;
        int32_t want;
    };
    // The answer names the side whose column is empty: 2 for columns, 1 for rows, and 0 when both
    // sides use the filled column r.
    for (Case c : {Case{"r", "c", 2}, Case{"c", "r", 1}, Case{"r", "r", 0}}) {
        SCOPED_TRACE(std::string(c.row) + "/" + c.col);
        map_.row_name = txt(c.row);
        map_.col_name = txt(c.col);
        ASSERT_EQ(save(), 0);
        ASSERT_EQ(load(), 0);
        EXPECT_EQ(loaded_.authored_axis, c.want);
    }
}

TEST_F(MapsQuery, FailedSaveChangesNothingAndDoomsTheOuterTransaction)
{
    std::string state = add_state("s");
    LegendEntry ok = {}, missing = {};
    set_id(ok.state_id, state);
    arrput(map_.legend_entries, ok);
    map_.name = txt("first");
    ASSERT_EQ(save(), 0);
    std::string before = dump_map(map_id_);

    // No state has this id, so writing the second legend entry fails after the map row and other
    // tables have already been changed.
    set_id(missing.state_id, fake_id(404));
    arrput(map_.legend_entries, missing);
    map_.name = txt("second");
    EXPECT_EQ(save(), -1);
    // The name was changed too, and the UPDATE of the map row runs first, so an equal dump shows
    // that finished steps were rolled back.
    EXPECT_EQ(dump_map(map_id_), before);
    EXPECT_EQ(db_->tx_depth, 0);

    // Inside an outer transaction: the outer work is undone too and its commit says so.
    ASSERT_EQ(db_tx_begin(db_), 0);
    sqlite_exec("UPDATE workspaces SET name = 'renamed';");
    EXPECT_EQ(save(), -1);
    EXPECT_EQ(db_tx_commit(db_), -1);
    EXPECT_EQ(db_->tx_depth, 0);
    // The rename had succeeded before the failed save, and is still undone with it.
    EXPECT_EQ(sqlite_one("SELECT name FROM workspaces;"), "Main");
    EXPECT_EQ(dump_map(map_id_), before);

    // The database is usable afterwards.
    arrpop(map_.legend_entries);
    // Dropping the bad entry is enough: map_ kept the name "second" through the failed saves, and
    // it is now written.
    ASSERT_EQ(save(), 0);
    EXPECT_EQ(sqlite_one("SELECT name FROM maps WHERE id = '" + map_id_ + "';"), "second");
}

TEST_F(MapsQuery, SaveOfADeletedMapFails)
{
    // With no map row to update, the save must fail instead of leaving child rows without a
    // parent; the "1" below is a condition that matches every row.
    sqlite_exec("DELETE FROM maps;");
    EXPECT_EQ(save(), -1);
    EXPECT_EQ(rows("map_state_filter_opts", "1"), 0);
}

// ---- Rows ----------------------------------------------------------------------------------

TEST_F(MapsQuery, AddAndListStayInsideTheUsersWorkspaces)
{
    std::string theirs = add_workspace("Theirs", other_user_);
    DbAddMapReq req = {};
    req.user_id = user_.c_str();
    id_bytes(theirs, req.workspace_id);
    uint8_t id[16];
    // Another user's workspace and one that does not exist both give -3, so the code does not
    // reveal which it was. A malformed user id gives -2.
    EXPECT_EQ(db_add_map(db_, &arena_, &req, id), -3);
    id_bytes(fake_id(5), req.workspace_id);
    EXPECT_EQ(db_add_map(db_, &arena_, &req, id), -3);
    EXPECT_EQ(rows("maps", "1"), 1);
    req.user_id = "not an id";
    EXPECT_EQ(db_add_map(db_, &arena_, &req, id), -2);

    std::string second = add_map(ws_);
    // Both maps were made moments apart, so the first is moved far back in time to make the order
    // certain.
    sqlite_exec("UPDATE maps SET created_at = '2000-01-01T00:00:00.000Z' WHERE id = '" + map_id_ + "';");
    DbIdReq list = {user_.c_str(), {}};
    id_bytes(ws_, list.id);
    DbIdList out = {};
    ASSERT_EQ(db_get_all_maps(db_, &arena_, &list, &out), 0);
    ASSERT_EQ(out.count, 2u);
    EXPECT_EQ(id_text(out.ids[0]), second) << "newest first";
    EXPECT_EQ(id_text(out.ids[1]), map_id_);

    std::string empty_ws = add_workspace("Empty");
    id_bytes(empty_ws, list.id);
    ASSERT_EQ(db_get_all_maps(db_, &arena_, &list, &out), 0);
    // out still held two ids from the previous call, so this also shows that the count is reset.
    EXPECT_EQ(out.count, 0u);
    // An id that is not a UUID can't be turned into 16 bytes; the listing then fails as a whole
    // with -6 instead of skipping the row.
    sqlite_exec("INSERT INTO maps (id, workspace_id) VALUES ('junk', '" + empty_ws + "');");
    EXPECT_EQ(db_get_all_maps(db_, &arena_, &list, &out), -6);
}

TEST_F(MapsQuery, DeleteRemovesWhatIsTheMapsOwnAndOnlyForTheRightPair)
{
    std::string other = add_map(ws_);
    std::string m = map_id_;
    // One link points to the map and one away from it, because a delete must remove both
    // directions.
    sqlite_exec("INSERT INTO map_connections (map_id, target_map_id) VALUES ('" + other + "', '" + m + "'), ('" + m +
                "', '" + other + "');");
    sqlite_exec("INSERT INTO map_filters (map_id) VALUES ('" + m + "');");
    // The three notes share the map's id and differ only in surface_kind, which decides below
    // which of them belong to the map.
    for (int kind : {0, 1, 2})
        sqlite_exec("INSERT INTO notes (id, surface_kind, surface_id) VALUES ('n" + std::to_string(kind) + "', " +
                    std::to_string(kind) + ", '" + m + "');");
    DbDeleteMapReq req = {};
    req.user_id = user_.c_str();
    id_bytes(m, req.map_id);
    uint8_t flag = 0;

    // A workspace that does not hold the map: nothing goes.
    std::string ws2 = add_workspace("Second");
    id_bytes(ws2, req.workspace_id);
    EXPECT_EQ(db_delete_map(db_, &arena_, &req, &flag), -3);
    EXPECT_EQ(flag, 0);
    // Two links and three notes are read as 23, so one comparison covers both tables.
    EXPECT_EQ(rows("map_connections", "1") * 10 + rows("notes", "1"), 23);
    // Another user's workspace.
    std::string theirs = add_workspace("Theirs", other_user_);
    id_bytes(theirs, req.workspace_id);
    EXPECT_EQ(db_delete_map(db_, &arena_, &req, &flag), -3);

    id_bytes(ws_, req.workspace_id);
    ASSERT_EQ(db_delete_map(db_, &arena_, &req, &flag), 0);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(rows("maps", "id = '" + m + "'"), 0);
    EXPECT_EQ(rows("map_connections", "1"), 0);
    EXPECT_EQ(rows("map_filters", "1"), 0);
    // The notes of kinds 0 and 2 go with the map. Kind 1 stays although its surface_id is the same
    // text.
    EXPECT_EQ(sqlite_one("SELECT group_concat(id) FROM notes;"), "n1");
    EXPECT_EQ(rows("maps", "id = '" + other + "'"), 1);
}

// ---- Sweeps --------------------------------------------------------------------------------

TEST_F(MapsQuery, SweepsRepairWhatDeletesLeftBehind)
{
    std::string m = map_id_;
    std::string other = add_map(ws_);
    std::string theirs_map = add_map(add_workspace("Theirs", other_user_), other_user_);
    sqlite_exec("INSERT INTO map_headings (map_id, axis, heading_id) VALUES ('" + m + "', 1, 'h-live');");
    // One reference of each sort: the missing heading must be blanked while the live one in the
    // same row is kept.
    sqlite_exec("UPDATE maps SET row_sort_heading_id = 'h-gone', col_sort_heading_id = 'h-live' WHERE id = '" + m +
                "';");
    sqlite_exec("UPDATE maps SET col_sort_heading_id = 'h-gone' WHERE id = '" + other + "';");
    // Of the three, only the missing heading is an orphan; an empty heading id refers to nothing
    // and stays.
    sqlite_exec("INSERT INTO map_heading_sorts (map_id, heading_id) VALUES ('" + m + "', 'h-gone'), ('" + m +
                "', 'h-live'), ('" + m + "', '');");
    // Four targets: a live map, none, a missing map, and a map that exists but belongs to another
    // user.
    sqlite_exec("INSERT INTO map_connections (map_id, target_map_id) VALUES ('" + m + "', '" + other + "'), ('" + m +
                "', ''), ('" + m + "', 'gone'), ('" + m + "', '" + theirs_map + "');");

    // Starts at 99 so the check below can tell that a refused sweep writes 0 to the count.
    uint64_t count = 99;
    EXPECT_EQ(db_purge_orphan_heading_refs(db_, &arena_, "", &count), -2);
    EXPECT_EQ(count, 0u);
    // The count pointer is optional: with null the call still reports through its return code.
    EXPECT_EQ(db_purge_orphan_map_connections(db_, &arena_, "", nullptr), -2);
    EXPECT_EQ(rows("map_connections", "1"), 4);

    ASSERT_EQ(db_purge_orphan_heading_refs(db_, &arena_, user_.c_str(), &count), 0);
    // The row sort of the first map, the column sort of the second, and one row in
    // map_heading_sorts. References in maps are blanked, while the heading sort row is deleted.
    EXPECT_EQ(count, 3u) << "two sort references and one heading sort";
    EXPECT_EQ(sqlite_one("SELECT row_sort_heading_id || '/' || col_sort_heading_id FROM maps WHERE id = '" + m + "';"),
              "/h-live");
    EXPECT_EQ(rows("map_heading_sorts", "1"), 2);
    ASSERT_EQ(db_purge_orphan_map_connections(db_, &arena_, user_.c_str(), &count), 0);
    EXPECT_EQ(count, 2u) << "the missing map and the other user's map";
    EXPECT_EQ(db_purge_orphan_map_connections(db_, &arena_, user_.c_str(), nullptr), 0);

    // At start-up a sweep with nothing to do says nothing; one that changed rows says so.
    sqlite_exec("UPDATE maps SET row_sort_heading_id = 'h-gone' WHERE id = '" + m + "';");
    testing::internal::CaptureStderr();
    maps_boot_sweeps(db_, user_.c_str());
    std::string err = testing::internal::GetCapturedStderr();
    // Comparing the whole output shows that the connection sweep, which had nothing left to purge,
    // printed nothing.
    EXPECT_EQ(err, "boot sweep: heading_refs purged 1 orphan row(s)\n");
    testing::internal::CaptureStderr();
    // The empty user id makes both sweeps fail; two warnings show that the first failure does not
    // stop the second.
    maps_boot_sweeps(db_, "");
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("WARN: boot sweep 'heading_refs' failed (code -2)"), std::string::npos) << err;
    EXPECT_NE(err.find("WARN: boot sweep 'map_connections' failed (code -2)"), std::string::npos) << err;
}

// EXPECT_DEATH runs its statement in a child process, so map_ and the database here are unchanged
// by the abort. Each bad field is put back before the next check, so that the expected message is
// the one that appears.
TEST_F(MapsQuery, ProgrammingErrorsAreFatal)
{
    map_.style.decoupled_origin_x = NAN;
    EXPECT_DEATH(save(), "db_save_map_data: decoupled_origin_x not finite");
    map_.style.decoupled_origin_x = 0;
    map_.rows_sort.sort_type = MAP_SORT_TYPE_COLUMN_VALUE;
    map_.rows_sort.state_count = 1;
    EXPECT_DEATH(save(), "map save: ST_COLUMN_VALUE must not carry states");
    map_.rows_sort.state_count = 0;
    arrput(map_.cell_free_positions, fp(0, 1, "", 0, 0));
    // One position can't fill a batch, so it is checked among the single inserts. The pattern is a
    // regular expression, which is why the brackets are escaped.
    EXPECT_DEATH(save(), "db_save_map_data: cell_free_positions has zero-hash entry \\(tail\\)");
    // Claims one removal but gives no array. map_ still holds the zero-hash position, yet the
    // message expected is the one about the removals.
    CellFreePosDiff diff = {nullptr, 1, nullptr, 0, nullptr, 0};
    EXPECT_DEATH(db_save_map_data_with_fp_diff(db_, &arena_, map_id_.c_str(), &map_, &diff),
                 "removal_count > 0 but removals NULL");
    EXPECT_DEATH(db_save_map_data(db_, &arena_, nullptr, &map_), "db_save_map_data: map_id_str is NULL");
}

}  // namespace
