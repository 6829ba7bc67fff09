// ctest-labels: queries counts cells db querycorrect testgaps
#include "queries/db_query_cells.h"

#include "queries/db_query_cells_testing.h"
#include "storage/qel_db.h"
#include "storage/qel_db_duckdb.h"
#include "support/map_fixture.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

class CellData : public MapFixture {
protected:
    std::string r_, c_, m_;
    void SetUp() override
    {
        MapFixture::SetUp();
        // Two rows of L and three of C share the key k: six pairs. One amount is NULL.
        r_ = add_csv("r.csv", "key,label,note,amount\nk,L,a,1\nk,L,b,\nj,M,c,3\n", "amount:1");
        c_ = add_csv("c.csv", "key,col\nk,C\nk,C\nk,C\nj,C\n");
        m_ = add_csv("m.csv", "key,name,amount\na,Oslo,1\na,Bergen,2\nb,Oslo,3\n", "amount:1");
    }
    std::unique_ptr<DbCellDataReq> req_for(const std::string& rows, const std::string& cols, const char* row_name,
                                           const char* col_name, const char* row_label, const char* col_label,
                                           const char* col_key = "key")
    {
        auto r = std::make_unique<DbCellDataReq>();
        r->user_id = user_.c_str();
        id_bytes(rows, r->row_asset_id);
        id_bytes(cols, r->col_asset_id);
        r->row_name = row_name;
        r->col_name = col_name;
        r->row_common_key = "key";
        r->col_common_key = col_key;
        r->row_label = row_label;
        r->col_label = col_label;
        return r;
    }
    DbCellDataOut get(const DbCellDataReq* req)
    {
        DbCellDataOut out;
        memset(&out, 0xAB, sizeof out);
        EXPECT_EQ(db_get_cell_data(db_, &arena_, req, &out), 0);
        EXPECT_EQ(out.one_sided, 0);
        EXPECT_EQ(out.side_row_count, 0);
        return out;
    }
    static std::string value_of(const CellColumnList& l, const std::string& name)
    {
        for (uint32_t i = 0; i < l.count; i++)
            if (name == l.names[i]) return std::string(l.values[i], l.value_lens[i]);
        return "(missing)";
    }
    // The object ids the cells query gives one cell in free layout.
    std::set<std::string> cell_objects(DbCellsRangeReq* req, const std::string& row_label, const std::string& col_label,
                                       const std::string& col_hash_sql = "")
    {
        req->objects = 1;
        req->single_cell = 1;
        req->single_row_hash = std::stoull(duck_one("SELECT hash('" + row_label + "'::VARCHAR)"));
        req->single_col_hash = std::stoull(
            duck_one(col_hash_sql.empty() ? "SELECT hash('" + col_label + "'::VARCHAR)" : col_hash_sql));
        DbCellsRangeOut out;
        EXPECT_EQ(db_get_map_cells_range(db_, &arena_, req, &out), 0);
        std::set<std::string> ids;
        for (uint64_t i = 0; i < out.count; i++) ids.insert(out.cells[i].object_id);
        return ids;
    }
};

TEST_F(CellData, TwoFilePairsInOrderWithTheCellsQueryObjectIds)
{
    auto req = req_for(r_, c_, "label", "col", "L", "C");
    DbCellDataOut out = get(req.get());
    ASSERT_EQ(out.row_count, 6);
    std::set<std::string> ids;
    for (int i = 0; i < 6; i++) {
        const DbCellDataRow& row = out.rows[i];
        EXPECT_EQ(row.row_row_number, (uint64_t)(1 + i / 3));
        EXPECT_EQ(row.col_row_number, (uint64_t)(1 + i % 3));
        EXPECT_EQ(value_of(row.row_text, "label"), "L");
        EXPECT_EQ(value_of(row.col_text, "col"), "C");
        EXPECT_EQ(value_of(row.row_number, "amount"), i < 3 ? "1.0" : "");  // NULL as empty text
        EXPECT_EQ(value_of(row.row_text, "row_number"), "(missing)");
        ids.insert(row.object_id);
    }
    EXPECT_EQ(ids.size(), 6u);
    auto cells = cells_req(MAP_TWO_FILES);
    id_bytes(r_, cells->row_asset_id);
    id_bytes(c_, cells->col_asset_id);
    EXPECT_EQ(cell_objects(cells.get(), "L", "C"), ids);

    // The value filters restrict the rows; so does the state filter until the label has the state.
    req->filters[req->filter_count++] = filter(r_, "note", "a");
    EXPECT_EQ(get(req.get()).row_count, 3);
    req->filter_count = 0;
    req->state_filter.active = 1;
    req->state_filter.apply_rows = 1;
    req->state_filter.state_ids[0] = "s1";
    req->state_filter.count = 1;
    EXPECT_EQ(get(req.get()).row_count, 0);
    ASSERT_TRUE(duck_ok("INSERT INTO label_state_assignments (user_id, entity_type, entity_key, state_id) VALUES ('" +
                        user_ + "', 'label', hash('L'::VARCHAR), 's1')"));
    EXPECT_EQ(get(req.get()).row_count, 6);
}

TEST_F(CellData, OneFileMapMatchesLabelsExactlyAndNeedsAKey)
{
    // " apple " (k7) is a cell of its own beside Apple (k1): Apple lists none of its rows, and
    // " apple " none of Apple's. The date column matches as text.
    auto req = req_for(rows_, rows_, "label", "date", "Apple", "2024-01-07");
    EXPECT_EQ(get(req.get()).row_count, 0);
    req->row_label = "apple";
    req->col_label = "2024-01-01";
    EXPECT_EQ(get(req.get()).row_count, 0);
    req->row_label = " apple ";
    req->col_label = "2024-01-07";
    DbCellDataOut out = get(req.get());
    ASSERT_EQ(out.row_count, 1);
    EXPECT_EQ(out.rows[0].row_row_number, 7u);
    EXPECT_EQ(out.rows[0].col_row_number, 7u);
    EXPECT_EQ(value_of(out.rows[0].row_text, "label"), " apple ");
    EXPECT_EQ(value_of(out.rows[0].col_date, "date"), "2024-01-07");
    auto cells = cells_req(MAP_SAME_FILE);
    EXPECT_EQ(cell_objects(cells.get(), " apple ", "", "SELECT hash(DATE '2024-01-07')"),
              std::set<std::string>{out.rows[0].object_id});

    req->row_common_key = "";
    EXPECT_EQ(get(req.get()).row_count, 0);
}

TEST_F(CellData, MatrixPairsIncludeTheDiagonal)
{
    auto diag = req_for(m_, m_, "name", "name", "Oslo", "Oslo", "");
    DbCellDataOut out = get(diag.get());
    ASSERT_EQ(out.row_count, 2);
    EXPECT_EQ(out.rows[0].row_row_number, 1u);
    EXPECT_EQ(out.rows[0].col_row_number, 1u);
    EXPECT_EQ(out.rows[1].row_row_number, 3u);
    EXPECT_EQ(out.rows[1].col_row_number, 3u);

    auto off = req_for(m_, m_, "name", "name", "Oslo", "Bergen", "");
    out = get(off.get());
    ASSERT_EQ(out.row_count, 1);
    EXPECT_EQ(value_of(out.rows[0].row_text, "name"), "Oslo");  // the row label's row on the row side
    EXPECT_EQ(value_of(out.rows[0].col_text, "name"), "Bergen");
    EXPECT_EQ(value_of(out.rows[0].col_number, "amount"), "2.0");
}

// Keys of spaces resolve to the empty key, which pairs nothing, as in the cells query: A and C
// (two files) and Oslo and Bergen (one matrix file) share only an empty key; a real key
// beside it still joins.
TEST_F(CellData, RowsWhoseKeyIsEmptyNeverJoin)
{
    std::string r = add_csv("ek_r.csv", "key,label\n  ,A\nk,A\n"), c = add_csv("ek_c.csv", "key,col\n ,C\n");
    std::string m = add_csv("ek_m.csv", "key,name\n   ,Oslo\n ,Bergen\nb,Oslo\n");
    struct Case {
        const char* name;
        std::unique_ptr<DbCellDataReq> req;
        int64_t want;
    };
    Case cases[] = {
        {"two files, only an empty key", req_for(r, c, "label", "col", "A", "C"), 0},
        {"matrix, only an empty key", req_for(m, m, "name", "name", "Oslo", "Bergen", ""), 0},
        {"matrix, a real key on the diagonal", req_for(m, m, "name", "name", "Oslo", "Oslo", ""), 1},
    };
    for (const Case& cs : cases) {
        SCOPED_TRACE(cs.name);
        EXPECT_EQ(get(cs.req.get()).row_count, cs.want);
    }
}

TEST_F(CellData, NumberLabels)
{
    auto req = req_for(rows_num_, cols_, "code", "col", "105.0", "X");  // as the labels query shows it
    DbCellDataOut out = get(req.get());
    ASSERT_EQ(out.row_count, 1);
    EXPECT_EQ(value_of(out.rows[0].row_number, "code"), "105.0");
}

TEST_F(CellData, ManyFilterValuesWithAStateFilterRun)
{
    auto req = req_for(rows_, rows_, "label", "date", "Cherry", "2024-01-05");
    many_filters(rows_, "Cherry", req->filters, &req->filter_count, &req->state_filter);
    EXPECT_EQ(get(req.get()).row_count, 1);
}

// The serve worker can rebuild a serve table between the width probe and the query: the
// result no longer splits into the two sides, so no rows this time.
TEST_F(CellData, ServeTableWidenedBetweenProbeAndQueryGivesNoRows)
{
    struct Ctx {
        Db* db;
        std::string sql;
    } ctx{db_, "CREATE OR REPLACE VIEW " + serve_name(c_) + " AS SELECT *, 1 AS extra FROM " + d_name(c_)};
    db_cell_data_set_probe_hook(
        [](void* p) {
            Ctx* x = (Ctx*)p;
            EXPECT_EQ(db_duck_run(db_duckdb_conn(x->db), x->sql.c_str(), "widen"), 0);
        },
        &ctx);
    auto req = req_for(r_, c_, "label", "col", "L", "C");
    EXPECT_EQ(get(req.get()).row_count, 0);
    db_cell_data_set_probe_hook(nullptr, nullptr);
    EXPECT_EQ(get(req.get()).row_count, 6);  // the probe now sees the wider table
}
