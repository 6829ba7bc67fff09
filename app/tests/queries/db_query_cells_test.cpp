// ctest-labels: queries cells db querycorrect fastpaths testgaps viewright
#include "queries/db_query_cells.h"

#include "queries/db_query_cells_internal.h"
#include "queries/db_query_labels.h"
#include "queries/db_value_assets.h"
#include "storage/qel_db.h"
#include "support/map_fixture.h"
#include "support/state_nodes.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

const char* const ASSET_A = "11111111-2222-3333-4444-555555555555";
const char* const ASSET_B = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";

// A StateEvalOut whose texts name where they land.
StateEvalOut marked_states()
{
    StateEvalOut se = {};
    se.col_cond_cols = se.row_cond_cols = se.entity_cond_cols = "";
    se.col_cond_zero_cols = ", 0 AS COLZ";
    se.row_cond_zero_cols = ", 0 AS ROWZ";
    se.entity_cond_zero_cols = ", 0 AS ENTZ";
    se.state_cols = ", S AS sm_0";
    se.value_joins = " LEFT JOIN VJ\n";
    se.rule_mask_expr = se.whole_cell_mask_expr = se.state_index_case = "";
    return se;
}

std::string text_of(SqlBuf* sb) { return std::string(sb->buf, (size_t)sb->len); }

}  // namespace

class CellFragments : public ::testing::Test {
protected:
    Arena arena_ = {};
    SqlBuf* sb_ = nullptr;
    StateEvalValueAsset assets_[2] = {{ASSET_A, nullptr, 0}, {ASSET_B, nullptr, 0}};
    void SetUp() override { sb_ = cells_sql_buf_new(&arena_); }
    void TearDown() override { arena_free(&arena_); }
};

TEST_F(CellFragments, ObjectSpineOfEachForm)
{
    const std::string mid = ")\n, ObjectSpine AS (\n SELECT row_hash, col_hash, object_id, entity_ck FROM (\n"
                            "  SELECT row_hash, col_hash, object_id, entity_ck FROM ObjectEntities\n";
    const std::string cap =
        " ) _os\n QUALIFY row_number() OVER (PARTITION BY row_hash, col_hash ORDER BY object_id) <= 64\n)\n";
    const std::string match = ", ObjectSpineMatch AS (\n"
                              " SELECT row_hash, col_hash, object_id, entity_ck, entity_ck AS match_ck FROM ObjectSpine\n"
                              " WHERE entity_ck IS NOT NULL\n"
                              " UNION ALL\n"
                              " SELECT V.row_hash, V.col_hash, V.object_id, V.entity_ck, E.entity_ck AS match_ck\n"
                              " FROM ObjectEntities E JOIN ObjectSpine V ON V.row_hash = E.row_hash AND V.col_hash = "
                              "E.col_hash\n"
                              " WHERE V.entity_ck IS NULL\n)\n";
    const std::string branch_a =
        "  UNION\n  SELECT DISTINCT row_hash, col_hash, object_id, CAST(NULL AS VARCHAR) AS entity_ck FROM "
        "serve_11111111_2222_3333_4444_555555555555\n";
    struct Case {
        int32_t mode;
        uint8_t single;
        int32_t assets;
        std::string entities, values, join;
    } cases[] = {
        {CELLS_FORM_MATRIX, 1, 1,
         "  SELECT DISTINCT hash(e2.label) AS row_hash, hash(e1.label) AS col_hash,\n"
         "         'e:' || CAST(hash(CAST(e2.row_number AS VARCHAR) || ':' || CAST(e1.row_number AS VARCHAR)) AS "
         "VARCHAR) AS object_id,\n"
         "         CAST(e2.row_number AS VARCHAR) || ':' ||\n"
         "         CAST(e1.row_number AS VARCHAR) AS entity_ck\n"
         "  FROM entity_data e1 JOIN entity_data e2 ON e1.ck=e2.ck\n"
         "  WHERE hash(e2.label)=CAST(7 AS UBIGINT) AND hash(e1.label)=CAST(18446744073709551615 AS UBIGINT)\n",
         branch_a + "  WHERE row_hash=CAST(7 AS UBIGINT) AND col_hash=CAST(18446744073709551615 AS UBIGINT)\n",
         " LEFT JOIN ObjectSpineMatch OS ON OS.row_hash = hash(e2.label) AND OS.col_hash = hash(e1.label) AND "
         "OS.match_ck = CAST(e2.row_number AS VARCHAR) || ':' || CAST(e1.row_number AS VARCHAR)\n"},
        {CELLS_FORM_ONE_FILE, 1, 0,
         "  SELECT DISTINCT hash(Y_Data.row_label) AS row_hash,\n"
         "         hash(X_Data.col_label) AS col_hash,\n"
         "         'e:' || CAST(hash(X_Data.join_key) AS VARCHAR) AS object_id,\n"
         "         CAST(X_Data.join_key AS VARCHAR) AS entity_ck\n"
         "  FROM X_Data INNER JOIN Y_Data ON X_Data.join_key = Y_Data.join_key\n",
         "",
         " LEFT JOIN ObjectSpine OS ON OS.row_hash = hash(Y_Data.row_label) AND OS.col_hash = hash(X_Data.col_label) "
         "AND OS.entity_ck = CAST(X_Data.join_key AS VARCHAR)\n"},
        {CELLS_FORM_TWO_FILES, 0, 1,
         "  SELECT DISTINCT hash(Y_Data.row_label) AS row_hash,\n"
         "         hash(X_Data.col_label) AS col_hash,\n"
         "         'e:' || CAST(hash(CAST(Y_Data.phys_row AS VARCHAR) || ':' || CAST(X_Data.phys_row AS VARCHAR)) AS "
         "VARCHAR) AS object_id,\n"
         "         CAST(Y_Data.phys_row AS VARCHAR) || ':' ||\n"
         "         CAST(X_Data.phys_row AS VARCHAR) AS entity_ck\n"
         "  FROM X_Data INNER JOIN Y_Data ON X_Data.join_key = Y_Data.join_key\n",
         branch_a,
         " LEFT JOIN ObjectSpineMatch OS ON OS.row_hash = hash(Y_Data.row_label) AND OS.col_hash = "
         "hash(X_Data.col_label) AND OS.match_ck = CAST(Y_Data.phys_row AS VARCHAR) || ':' || CAST(X_Data.phys_row AS "
         "VARCHAR)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        sb_->len = 0;
        sb_->buf[0] = 0;
        append_object_spine_cte(sb_, c.mode, assets_, c.assets, c.single, 7, UINT64_MAX);
        EXPECT_EQ(text_of(sb_),
                  ", ObjectEntities AS (\n" + c.entities + mid + c.values + cap + (c.assets > 0 ? match : ""));
        sb_->len = 0;
        sb_->buf[0] = 0;
        append_object_spine_join(sb_, c.mode, c.assets);
        EXPECT_EQ(text_of(sb_), c.join);
    }
}

TEST_F(CellFragments, ValueArmsOfBothShapes)
{
    StateEvalOut se = marked_states();
    append_value_cells_arm_nonmatrix(sb_, 1, 1, 7, 9, assets_, 1, &se, ", J", ", CN", ", RN");
    EXPECT_EQ(text_of(sb_),
              " UNION ALL\n SELECT X_Data.col_label, Y_Data.row_label, COALESCE(OS.object_id, '') AS object_id, J, S AS "
              "sm_0\n FROM (SELECT DISTINCT row_hash, col_hash FROM serve_11111111_2222_3333_4444_555555555555 WHERE "
              "row_hash=CAST(7 AS UBIGINT) AND col_hash=CAST(9 AS UBIGINT)\n ) VP\n"
              " JOIN (SELECT DISTINCT row_label, 0 AS ROWZ, RN FROM Y_Data) Y_Data ON hash(Y_Data.row_label) = "
              "VP.row_hash\n"
              " JOIN (SELECT DISTINCT col_label, 0 AS COLZ, CN FROM X_Data) X_Data ON hash(X_Data.col_label) = "
              "VP.col_hash\n"
              " LEFT JOIN ObjectSpine OS ON OS.row_hash = VP.row_hash AND OS.col_hash = VP.col_hash AND OS.entity_ck IS "
              "NULL\n"
              " LEFT JOIN VJ\n"
              " WHERE NOT EXISTS (SELECT 1 FROM Y_Data y2 JOIN X_Data x2 ON x2.join_key = y2.join_key WHERE "
              "y2.row_label = Y_Data.row_label AND x2.col_label = X_Data.col_label)\n"
              " GROUP BY X_Data.col_label, Y_Data.row_label, COALESCE(OS.object_id, '')\n");

    sb_->len = 0;
    sb_->buf[0] = 0;
    append_value_cells_arm_matrix(sb_, 0, 1, 0, 0, 0, assets_, 2, &se, "", ", MN");
    EXPECT_EQ(text_of(sb_),
              " UNION ALL\n SELECT e1.label AS col_label, e2.label AS row_label, S AS sm_0\n FROM (SELECT DISTINCT "
              "row_hash, col_hash FROM serve_11111111_2222_3333_4444_555555555555\n  UNION\n  SELECT DISTINCT row_hash, "
              "col_hash FROM serve_aaaaaaaa_bbbb_cccc_dddd_eeeeeeeeeeee\n ) VP\n"
              " JOIN (SELECT DISTINCT label, 0 AS ENTZ, MN FROM entity_data) e2 ON hash(e2.label) = VP.row_hash\n"
              " JOIN (SELECT DISTINCT label, 0 AS ENTZ, MN FROM entity_data) e1 ON hash(e1.label) = VP.col_hash\n"
              " LEFT JOIN VJ\n"
              " WHERE NOT EXISTS (SELECT 1 FROM entity_data d1 JOIN entity_data d2 ON d1.ck = d2.ck WHERE d2.label = "
              "e2.label AND d1.label = e1.label)\n"
              " AND e2.label <= e1.label\n"
              " GROUP BY e1.label, e2.label\n");
}

// ---- The query on real data -------------------------------------------------------------

struct GotCell {
    int64_t row, col;
    std::vector<std::string> values;
    std::string object_id;
    uint8_t flags;
    uint64_t mask;
    bool operator<(const GotCell& o) const
    {
        return std::tie(row, col, object_id) < std::tie(o.row, o.col, o.object_id);
    }
};

class Cells : public MapFixture {
protected:
    std::vector<GotCell> run(const DbCellsRangeReq* req, int expect_rc = 0)
    {
        DbCellsRangeOut out;
        memset(&out, 0xAB, sizeof out);
        EXPECT_EQ(db_get_map_cells_range(db_, &arena_, req, &out), expect_rc);
        std::vector<GotCell> got;
        if (out.count == 0) {
            EXPECT_EQ(out.cells, nullptr);
            EXPECT_EQ(out.pool, nullptr);
            EXPECT_EQ(out.pool_size, 0u);
            return got;
        }
        uint64_t used = 0;
        for (uint64_t i = 0; i < out.count; i++) {
            const CellRangeCell& c = out.cells[i];
            GotCell g{c.row_index, c.col_index, {}, c.object_id, c.flags, c.rule_mask};
            EXPECT_EQ(c.display_offset, used);
            uint64_t at = c.display_offset;
            for (int k = 0; k < c.display_count; k++) {
                uint32_t len = out.pool[at] | (uint32_t)out.pool[at + 1] << 8;
                g.values.push_back(std::string((const char*)out.pool + at + 2, len));
                at += 2 + len;
            }
            used = at;
            got.push_back(g);
        }
        EXPECT_EQ(used, out.pool_size);  // sized exactly
        return got;
    }
    static std::vector<std::pair<int64_t, int64_t>> positions(const std::vector<GotCell>& cells)
    {
        std::vector<std::pair<int64_t, int64_t>> out;
        for (auto& c : cells) out.push_back({c.row, c.col});
        return out;
    }
    uint64_t hash_of(const std::string& label) { return std::stoull(duck_one("SELECT hash('" + label + "'::VARCHAR)")); }
    void display(DbCellsRangeReq* req, const char* column, int32_t kind, int32_t is_col = 0)
    {
        req->display_columns[req->display_column_count++] = {column, kind, is_col};
    }
};

using Pos = std::vector<std::pair<int64_t, int64_t>>;

// Rows of the two-file map: " apple " 0, Apple 1, Banana 2, Cherry 3, Date 4, ... Zucchini 9;
// columns W 0, X 1, Y 2, Z 3. Pairs: Apple-X 10, Banana-Y 20, Cherry-X 30, Cherry-Z 40, Date-Y 3.
TEST_F(Cells, WindowCellSetAndSingleCellOfTheTwoFileMap)
{
    auto req = cells_req(MAP_TWO_FILES);
    display(req.get(), "amount", DB_DISPLAY_NUMBER);
    display(req.get(), "col", DB_DISPLAY_TEXT, 1);
    auto all = run(req.get());
    EXPECT_EQ(positions(all), (Pos{{1, 1}, {2, 2}, {3, 1}, {3, 3}, {4, 2}}));
    EXPECT_EQ(all[3].values, (std::vector<std::string>{"40.0", "Z"}));

    req->row_start = 2;
    req->row_end = 4;
    req->col_start = 1;
    req->col_end = 3;
    EXPECT_EQ(positions(run(req.get())), (Pos{{2, 2}, {3, 1}}));

    DbCellIndex set[] = {{4, 2}, {1, 1}, {9, 0}, {50, 50}};
    req->cell_set = set;
    req->cell_set_count = 4;
    EXPECT_EQ(positions(run(req.get())), (Pos{{1, 1}, {4, 2}}));

    req->cell_set_count = 0;
    req->single_cell = 1;
    req->single_row_hash = hash_of("Cherry");
    req->single_col_hash = hash_of("X");
    auto one = run(req.get());
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(positions(one), (Pos{{0, 0}}));
    EXPECT_EQ(one[0].values, (std::vector<std::string>{"30.0", "X"}));
}

// The one-file map pairs each row's label with its own date: Cherry has two cells.
TEST_F(Cells, OneFileMapJoinsEachRowWithItself)
{
    auto req = cells_req(MAP_SAME_FILE);
    display(req.get(), "amount", DB_DISPLAY_COUNT);
    auto all = run(req.get());
    // Nine labels with data, one cell each but Cherry's two; Zucchini's date is empty.
    std::set<std::pair<int64_t, int64_t>> seen;
    for (auto& c : all) {
        EXPECT_EQ(c.values, std::vector<std::string>{"1"});
        seen.insert({c.row, c.col});
    }
    EXPECT_EQ(seen.size(), all.size());
    EXPECT_EQ(all.size(), 10u);

    req->single_cell = 1;
    req->single_row_hash = hash_of("Cherry");
    req->single_col_hash = std::stoull(duck_one("SELECT hash(DATE '2024-01-06')"));
    auto one = run(req.get());
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].values, std::vector<std::string>{"1"});
}

class MatrixCells : public Cells {
protected:
    std::string m_;
    void SetUp() override
    {
        Cells::SetUp();
        // Keys shared between labels: Bergen 0, Oslo 1, Tromso 2.
        m_ = add_csv("m.csv", "key,name,amount\na,Oslo,1\na,Bergen,2\nb,Oslo,3\nb,Tromso,4\nc,Bergen,5\n", "amount:1");
    }
    std::unique_ptr<DbCellsRangeReq> mreq()
    {
        auto req = cells_req(MAP_MATRIX);
        id_bytes(m_, req->row_asset_id);
        id_bytes(m_, req->col_asset_id);
        display(req.get(), "amount", DB_DISPLAY_NUMBER, 0);
        display(req.get(), "amount", DB_DISPLAY_NUMBER, 1);
        return req;
    }
};

TEST_F(MatrixCells, PairsSharingAKeyAndTheMirrorHalf)
{
    auto req = mreq();
    auto all = run(req.get());
    EXPECT_EQ(positions(all), (Pos{{0, 0}, {0, 1}, {1, 0}, {1, 1}, {1, 2}, {2, 1}, {2, 2}}));
    // Row Oslo, column Bergen: the Oslo row (1) on the row side, Bergen (2) on the column side.
    EXPECT_EQ(all[2].values, (std::vector<std::string>{"1.0", "2.0"}));
    EXPECT_EQ(all[3].values, (std::vector<std::string>{"4.0", "4.0"}));  // Oslo with itself under a and b

    req->mirror_half = 1;
    EXPECT_EQ(positions(run(req.get())), (Pos{{0, 0}, {0, 1}, {1, 1}, {1, 2}, {2, 2}}));

    DbCellIndex set[] = {{2, 1}};
    req->mirror_half = 0;
    req->cell_set = set;
    req->cell_set_count = 1;
    EXPECT_EQ(positions(run(req.get())), (Pos{{2, 1}}));

    req->cell_set_count = 0;
    req->single_cell = 1;
    req->single_row_hash = hash_of("Tromso");
    req->single_col_hash = hash_of("Oslo");
    auto one = run(req.get());
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].values, (std::vector<std::string>{"4.0", "3.0"}));
}

// A file's own columns may carry the names the statements give their results (label, ck,
// join_key, row_label, col_label, phys_row): cells and counts of every form, in both grains,
// still read the label and key columns the request names.
TEST_F(Cells, FileColumnsNamedLikeTheGeneratedOnesAreNotRead)
{
    std::string id = add_csv("named.csv",
                             "key,name,label,ck,join_key,row_label,col_label,phys_row,object_id,amount\n"
                             "k1,Oslo,x,c,j,r,q,p,o,1\nk2,Oslo,y,d,j,r,q,p,o,2\nk1,Bergen,x,c,j,r,q,p,o,5\n",
                             "amount:1");
    for (MapForm form : {MAP_MATRIX, MAP_TWO_FILES, MAP_SAME_FILE}) {
        for (uint8_t objects : {0, 1}) {
            SCOPED_TRACE(testing::Message() << "form " << form << " objects " << (int)objects);
            auto req = cells_req(form);
            id_bytes(id, req->row_asset_id);
            req->row_name = "name";
            req->row_common_key = "key";
            if (form == MAP_MATRIX) {
                id_bytes(id, req->col_asset_id);
                req->col_name = "name";
            } else if (form == MAP_SAME_FILE) {
                id_bytes(id, req->col_asset_id);
                req->col_name = "amount";
            }
            req->objects = objects;
            display(req.get(), "amount", DB_DISPLAY_COUNT);
            auto got = run(req.get());
            EXPECT_FALSE(got.empty());
            auto counts = counts_req(form);
            memcpy(counts->row_asset_id, req->row_asset_id, 16);
            memcpy(counts->col_asset_id, req->col_asset_id, 16);
            counts->row_name = req->row_name;
            counts->col_name = req->col_name;
            counts->row_common_key = req->row_common_key;
            counts->count_mode = objects ? 3 : 0;
            DbStateCountsOut out = {};
            EXPECT_EQ(db_get_state_counts(db_, &arena_, counts.get(), &out), 0);
        }
    }
}

// Under object grain each data pair is an object 'e:' || hash(row-side row_number ':'
// column-side row_number); only the 64 smallest ids of a cell are listed, the rest group under ''.
TEST_F(Cells, SeventyPairsGiveTheSixtyFourSmallestObjectsAndTheEmptyGroup)
{
    std::string rows = "key,label\n", cols = "key,col\n";
    for (int i = 0; i < 7; i++) rows += "k,L\n";
    for (int i = 0; i < 10; i++) cols += "k,C\n";
    std::string r = add_csv("r70.csv", rows), c = add_csv("c70.csv", cols);
    auto req = cells_req(MAP_TWO_FILES);
    id_bytes(r, req->row_asset_id);
    id_bytes(c, req->col_asset_id);
    req->col_name = "col";
    req->objects = 1;
    display(req.get(), "col", DB_DISPLAY_COUNT);
    auto got = run(req.get());
    ASSERT_EQ(got.size(), 65u);
    std::vector<std::string> ids;
    for (auto& row : duck_rows("SELECT 'e:' || CAST(hash(CAST(y.row_number AS VARCHAR) || ':' || CAST(x.row_number AS "
                               "VARCHAR)) AS VARCHAR) AS id FROM " +
                               serve_name(r) + " y, " + serve_name(c) + " x ORDER BY id LIMIT 64"))
        ids.push_back(row[0]);
    EXPECT_EQ(got[0].object_id, "");  // '' sorts first
    EXPECT_EQ(got[0].values, std::vector<std::string>{"6"});
    for (size_t i = 1; i < got.size(); i++) {
        EXPECT_EQ(got[i].object_id, ids[i - 1]);
        EXPECT_EQ(got[i].values, std::vector<std::string>{"1"});
    }
}

// The objects of a one-file map's cells as a window, a cell set and the whole map list them
// are those each cell lists alone, under the cell's own indexes: the capped cells (A,x) with
// 70 rows and (B,y) with 66 lie beside small ones in the same row and column, so a cap or an
// index that mixed cells up would move objects between them.
TEST_F(Cells, ObjectsOfAOneFileMapMatchEachCellAskedAlone)
{
    struct Block {
        const char* label;
        const char* col;
        int rows;
    };
    const Block blocks[] = {{"A", "x", 70}, {"A", "y", 3}, {"B", "x", 2}, {"B", "y", 66}};
    std::string csv = "key,label,col,amount\n";
    int key = 0;
    for (const Block& b : blocks)
        for (int i = 0; i < b.rows; i++, key++)
            csv += std::to_string(key) + "," + b.label + "," + b.col + "," + std::to_string(key % 7) + "\n";
    std::string f = add_csv("objects.csv", csv, "amount:1");
    auto req = cells_req(MAP_SAME_FILE);
    id_bytes(f, req->row_asset_id);
    id_bytes(f, req->col_asset_id);
    req->row_name = "label";
    req->col_name = "col";
    req->objects = 1;
    display(req.get(), "amount", DB_DISPLAY_NUMBER);
    auto whole = run(req.get());
    EXPECT_EQ(whole.size(), 65u + 3u + 2u + 65u);  // a capped cell: 64 objects and its '' group

    std::map<std::pair<int64_t, int64_t>, std::vector<GotCell>> by_cell;
    for (const GotCell& c : whole) by_cell[{c.row, c.col}].push_back(c);
    const std::pair<int64_t, int64_t> index_of[] = {{0, 0}, {0, 1}, {1, 0}, {1, 1}};
    for (int k = 0; k < 4; k++) {
        SCOPED_TRACE(testing::Message() << blocks[k].label << "," << blocks[k].col);
        auto alone_req = cells_req(MAP_SAME_FILE);
        *alone_req = *req;
        alone_req->single_cell = 1;
        alone_req->single_row_hash = hash_of(blocks[k].label);
        alone_req->single_col_hash = hash_of(blocks[k].col);
        auto alone = run(alone_req.get());
        const std::vector<GotCell>& listed = by_cell[index_of[k]];
        ASSERT_EQ(listed.size(), alone.size());
        for (size_t i = 0; i < alone.size(); i++) {
            EXPECT_EQ(listed[i].object_id, alone[i].object_id);
            EXPECT_EQ(listed[i].values, alone[i].values);
        }
    }

    // The window of row 1 and the cell set {(1,0), (0,0)} list the same entries as the whole.
    auto subset = [&](auto keep) {
        std::vector<GotCell> out;
        for (const GotCell& c : whole)
            if (keep(c)) out.push_back(c);
        return out;
    };
    auto same = [](const std::vector<GotCell>& a, const std::vector<GotCell>& b) {
        if (a.size() != b.size()) return false;
        for (size_t i = 0; i < a.size(); i++)
            if (a[i].row != b[i].row || a[i].col != b[i].col || a[i].object_id != b[i].object_id ||
                a[i].values != b[i].values)
                return false;
        return true;
    };
    req->row_start = 1;
    req->row_end = 2;
    EXPECT_TRUE(same(run(req.get()), subset([](const GotCell& c) { return c.row == 1; })));
    DbCellIndex set[] = {{1, 0}, {0, 0}};
    req->row_start = 0;
    req->cell_set = set;
    req->cell_set_count = 2;
    EXPECT_TRUE(same(run(req.get()), subset([](const GotCell& c) { return c.col == 0; })));
}

TEST_F(Cells, DisplayValuesFormatNumbersJoinTextsAndCutLongValues)
{
    // One-file map: each row its own cell.
    std::string big;
    for (int i = 0; i < 35000; i++) big += "\xC3\xA9";  // 70,000 bytes of two-byte characters
    std::string f = add_csv("fmt.csv",
                            "key,label,col,amount,note\n"
                            "1,a,c,999.4,x\n"
                            "2,b,c,1000,y\n"
                            "3,c,c,-2500000,z\n"
                            "4,d,c,1000000000,\n"
                            "5,e,c,1,\"" + big + "\"\n",
                            "amount:1");
    auto req = cells_req(MAP_SAME_FILE);
    id_bytes(f, req->row_asset_id);
    id_bytes(f, req->col_asset_id);
    req->row_name = "label";
    req->col_name = "col";
    display(req.get(), "amount", DB_DISPLAY_NUMBER);
    display(req.get(), "note", DB_DISPLAY_TEXT);
    auto got = run(req.get());
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0].values[0], "999.4");
    EXPECT_EQ(got[1].values[0], "1.0k");
    EXPECT_EQ(got[2].values[0], "-2.5m");
    EXPECT_EQ(got[3].values[0], "1.0b");
    EXPECT_EQ(got[3].values[1], "");  // NULL
    EXPECT_EQ(got[4].values[1].size(), 65534u);  // cut before the character that would not fit
    EXPECT_EQ(got[4].values[1], big.substr(0, 65534));

    // Texts b, a, b in one (key, label) group of a two-file map: "a\nb".
    std::string r = add_csv("tr.csv", "key,label,t\nk,L,b\nk,L,a\nk,L,b\n");
    std::string c = add_csv("tc.csv", "key,col\nk,C\n");
    auto two = cells_req(MAP_TWO_FILES);
    id_bytes(r, two->row_asset_id);
    id_bytes(c, two->col_asset_id);
    two->row_name = "label";
    display(two.get(), "t", DB_DISPLAY_TEXT);
    auto t = run(two.get());
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].values[0], "a\nb");
}

// The inactive timeline range leaves the label tables alone but restricts the cells; value
// filters of a row file still restrict its rows when that axis shows non-matching labels.
TEST_F(Cells, FiltersRestrictTheDataRows)
{
    auto req = cells_req(MAP_TWO_FILES);
    DbRangeFilter& rf = req->range_filters[req->range_filter_count++];
    id_bytes(rows_, rf.file_id);
    rf.column = "amount";
    rf.min_value = "15";
    rf.column_type = 1;
    rf.inactive = 1;
    EXPECT_EQ(positions(run(req.get())), (Pos{{2, 2}, {3, 1}, {3, 3}}));  // Apple 10 and Date 3 gone

    auto nm = cells_req(MAP_TWO_FILES);
    nm->filters[nm->filter_count++] = filter(rows_, "label", "Cherry");
    EXPECT_EQ(positions(run(nm.get())), (Pos{{0, 1}, {0, 3}}));  // Cherry alone on the rows
    nm->show_non_matching_rows = 1;
    EXPECT_EQ(positions(run(nm.get())), (Pos{{3, 1}, {3, 3}}));  // every label stays, only Cherry's cells
}

TEST_F(Cells, EmptyWindowAndRefusedRequests)
{
    auto req = cells_req(MAP_TWO_FILES);
    req->row_end = 0;
    EXPECT_TRUE(run(req.get()).empty());

    auto bad = cells_req(MAP_TWO_FILES);
    bad->authored_axis = 3;
    EXPECT_TRUE(run(bad.get(), -2).empty());
    bad = cells_req(MAP_TWO_FILES);
    bad->col_common_key = "";
    EXPECT_TRUE(run(bad.get(), -2).empty());
    bad = cells_req(MAP_TWO_FILES);
    bad->display_column_count = 33;
    EXPECT_TRUE(run(bad.get(), -2).empty());
}

// The window is half-open on both axes. The data scans are cut to the window's labels before
// the join, except for an empty window, which leaves the final bound alone to keep out the
// cells of its end row or column (Cherry is row 3 with cells in columns 1 and 3).
TEST_F(Cells, TheWindowEndRowAndColumnAreNotReturned)
{
    struct Case {
        const char* name;
        int64_t row_start, row_end, col_start, col_end;
        Pos want;
    };
    const Case cases[] = {
        {"empty window on a row with cells", 3, 3, 0, 4, {}},
        {"empty window on a column with cells", 0, 10, 1, 1, {}},
        {"the end row has cells", 2, 3, 0, 4, {{2, 2}}},
        {"the end column has cells", 3, 4, 0, 3, {{3, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto req = cells_req(MAP_TWO_FILES);
        req->row_start = c.row_start;
        req->row_end = c.row_end;
        req->col_start = c.col_start;
        req->col_end = c.col_end;
        EXPECT_EQ(positions(run(req.get())), c.want);
    }
}

TEST_F(Cells, ACellSetOfTwoThousandFortyEightEntriesIsAccepted)
{
    auto req = cells_req(MAP_TWO_FILES);
    std::vector<DbCellIndex> set;
    for (int64_t r = 0; r < 64; r++)
        for (int64_t c = 0; c < 32; c++) set.push_back({r, c});
    ASSERT_EQ(set.size(), (size_t)DB_MAX_CELL_SET);
    req->cell_set = set.data();
    req->cell_set_count = (int32_t)set.size();
    EXPECT_EQ(positions(run(req.get())), (Pos{{1, 1}, {2, 2}, {3, 1}, {3, 3}, {4, 2}}));
}

// Number labels: the cells sit where the labels query puts their labels.
TEST_F(Cells, NumberLabelPositionsAgreeWithTheLabelsQuery)
{
    auto req = cells_req(MAP_NUMBER_LABELS);
    auto got = run(req.get());
    ASSERT_FALSE(got.empty());
    auto rows = labels_req(MAP_NUMBER_LABELS, 0);
    auto cols = labels_req(MAP_NUMBER_LABELS, 1);
    DbLabelsOut ro, co;
    ASSERT_EQ(db_get_map_labels(db_, &arena_, rows.get(), &ro), 0);
    ASSERT_EQ(db_get_map_labels(db_, &arena_, cols.get(), &co), 0);
    std::set<std::pair<std::string, std::string>> by_label;
    for (auto& c : got) {
        ASSERT_LT((uint64_t)c.row, ro.count);
        ASSERT_LT((uint64_t)c.col, co.count);
        by_label.insert({ro.items[c.row].label, co.items[c.col].label});
    }
    EXPECT_EQ(by_label, (std::set<std::pair<std::string, std::string>>{
                            {"101.0", "X"}, {"102.0", "Y"}, {"105.0", "X"}, {"105.0", "Z"}, {"108.0", "Y"}}));
}

// A one-file map binds every filter value on both sides: 256 values, with a 64-state filter
// and its label tables, stay within the statement's parameters.
TEST_F(Cells, ManyFilterValuesOnAOneFileMapRun)
{
    auto req = cells_req(MAP_SAME_FILE);
    many_filters(rows_, "Cherry", req->filters, &req->filter_count, &req->state_filter);
    EXPECT_EQ(run(req.get()).size(), 2u);  // Cherry's two rows
}

// ---- States ---------------------------------------------------------------------------

class CellStates : public Cells {
protected:
    std::vector<DbDerivedNode> nodes_ = std::vector<DbDerivedNode>(4096);
    size_t used_ = 0;
    std::vector<std::unique_ptr<std::string>> texts_;
    const char* t(const std::string& s)
    {
        texts_.push_back(std::make_unique<std::string>(s));
        return texts_.back()->c_str();
    }
    // State `i` of the request with these nodes; listed in the legend at `position` (-1: not).
    void state(DbCellsRangeReq* req, uint32_t i, std::vector<DbDerivedNode> nodes, int position)
    {
        DbStateDef& s = req->states[i];
        s = DbStateDef{};
        s.id = t("state-" + std::to_string(i));
        s.name = s.id;
        s.nodes = &nodes_[used_];
        s.node_count = (int32_t)nodes.size();
        for (auto& n : nodes) nodes_[used_++] = n;
        if (req->state_count < i + 1) req->state_count = i + 1;
        if (position >= 0) {
            req->legend_state_ids[position] = s.id;
            if (req->legend_count < (uint32_t)position + 1) req->legend_count = (uint32_t)position + 1;
        }
    }
    static std::map<std::pair<int64_t, int64_t>, uint64_t> masks(const std::vector<GotCell>& cells)
    {
        std::map<std::pair<int64_t, int64_t>, uint64_t> out;
        for (auto& c : cells) out[{c.row, c.col}] = (c.flags & CELL_FLAG_RULE_MASK) ? c.mask : 999;
        return out;
    }
};

TEST_F(CellStates, LegendBitsPerCellUpToTheLastPosition)
{
    auto req = cells_req(MAP_TWO_FILES);
    state(req.get(), 0, {node_cond("amount", 0, "15", 1)}, 0);                        // Banana, Cherry x2
    state(req.get(), 1, {node_cond("col", 4, "X", 0, t(cols_))}, 63);                 // the X column
    state(req.get(), 2, {node_inner(2, 1, 1), node_cond("amount", 4, "20", 1)}, 5);  // NOT 20: all but Banana
    EXPECT_EQ(masks(run(req.get())), (std::map<std::pair<int64_t, int64_t>, uint64_t>{
                                         {{1, 1}, (1ull << 63) | (1ull << 5)},
                                         {{2, 2}, 1ull},
                                         {{3, 1}, 1ull | (1ull << 63) | (1ull << 5)},
                                         {{3, 3}, 1ull | (1ull << 5)},
                                         {{4, 2}, 1ull << 5}}));
}

// States from the database or a peer that cannot be evaluated as written degrade; the query runs.
TEST_F(CellStates, BrokenStatesDoNotStopTheQuery)
{
    auto req = cells_req(MAP_TWO_FILES);
    state(req.get(), 0, {node_cond("date", 4, "x", 2)}, 0);  // not a date: matches nothing
    // 20 states, each referencing the previous one twice, after amount > 1: each is evaluated
    // once and the last holds where amount > 1 does (every cell here).
    state(req.get(), 1, {node_cond("amount", 0, "1", 1)}, -1);
    for (uint32_t i = 2; i < 22; i++)
        state(req.get(), i,
              {node_inner(0, 1, 2), node_ref(req->states[i - 1].id), node_ref(req->states[i - 1].id)},
              i == 21 ? 1 : -1);
    // A chain 17 levels deep.
    std::vector<DbDerivedNode> deep;
    for (int d = 0; d < 17; d++) deep.push_back(node_inner(0, d + 1, 1));
    deep.push_back(node_cond("amount", 0, "1", 1));
    state(req.get(), 22, deep, 2);
    state(req.get(), 23, {node_cond("amount", 0, "25", 1)}, 3);
    auto got = masks(run(req.get()));
    EXPECT_EQ(got, (std::map<std::pair<int64_t, int64_t>, uint64_t>{
                       {{1, 1}, 2}, {{2, 2}, 2}, {{3, 1}, 10}, {{3, 3}, 10}, {{4, 2}, 2}}));
}

// A chain of 64 states, each reading the previous one twice and negating it: every state is
// evaluated once, the statement grows by a fixed amount per state, and the flags alternate
// with the first state's condition (amount > 15: Banana, Cherry) as they should by hand.
TEST_F(CellStates, AChainOfSixtyFourReferencesIsEvaluatedOnceEach)
{
    auto statement_size = [this](uint32_t n) {
        auto req = cells_req(MAP_TWO_FILES);
        state(req.get(), 0, {node_cond("amount", 0, "15", 1)}, 0);
        for (uint32_t i = 1; i < n; i++)
            state(req.get(), i, {node_inner(0, 1, 2, 1), node_ref(req->states[i - 1].id), node_ref(req->states[i - 1].id)},
                  i < 6 ? (int)i : -1);
        DbCellsPlan plan;
        EXPECT_EQ(db_cells_range_plan(db_, &arena_, req.get(), &plan), 0);
        EXPECT_EQ(plan.se.state_col_count, (int32_t)n);
        SqlBuf* sb = cells_sql_buf_new(&arena_);
        db_cells_range_build_sql(&arena_, req.get(), &plan, sb);
        EXPECT_FALSE(sb->overflow);
        if (n == 64) {
            const uint64_t holds = 0x15, fails = 0x2A;  // bits 0, 2, 4 / 1, 3, 5
            EXPECT_EQ(masks(run(req.get())), (std::map<std::pair<int64_t, int64_t>, uint64_t>{
                                                 {{1, 1}, fails},    // Apple/X 10
                                                 {{2, 2}, holds},    // Banana/Y 20
                                                 {{3, 1}, holds},    // Cherry/X 30
                                                 {{3, 3}, holds},    // Cherry/Z 40
                                                 {{4, 2}, fails}}));  // Date/Y 3
        }
        return (size_t)sb->len;
    };
    size_t s8 = statement_size(8), s64 = statement_size(64);
    EXPECT_LE(s64 - s8, 56u * 320u);
}

// Fig (k10) and W (k99) have no data pair; a value of the cell brings it in through the value
// arm, with empty display values and its value conditions evaluated.
TEST_F(CellStates, AValueOnlyCellComesThroughTheValueArm)
{
    std::string va = value_asset("map-1", "Fig", "W", "obj-1", "price", "5");
    auto req = cells_req(MAP_TWO_FILES);
    display(req.get(), "amount", DB_DISPLAY_NUMBER);
    state(req.get(), 0, {node_cond("price", 4, "5", 0, t(va))}, 0);
    auto got = run(req.get());
    EXPECT_EQ(positions(got), (Pos{{1, 1}, {2, 2}, {3, 1}, {3, 3}, {4, 2}, {6, 0}}));
    EXPECT_EQ(got.back().values, std::vector<std::string>{""});
    EXPECT_EQ((masks(got)[{6, 0}]), 1u);
    EXPECT_EQ((masks(got)[{1, 1}]), 0u);

    // In free layout the map's own value asset lists the value's object.
    auto objs = cells_req(MAP_TWO_FILES);
    objs->objects = 1;
    objs->value_asset_id = t(va);
    bool found = false;
    for (auto& c : run(objs.get())) found = found || (c.row == 6 && c.col == 0 && c.object_id == "obj-1");
    EXPECT_TRUE(found);

    // A value asset id that is not an id is left out, not written into the statement.
    auto bad = cells_req(MAP_TWO_FILES);
    state(bad.get(), 0, {node_cond("price", 4, "5", 0, "x; DROP TABLE y")}, 0);
    EXPECT_EQ(positions(run(bad.get())), (Pos{{1, 1}, {2, 2}, {3, 1}, {3, 3}, {4, 2}}));
}

// Cherry/X has one data pair (k5, amount 30); a value of that cell adds an object of its own,
// which the data row reaches as well as its own entity: both objects are listed, and only the
// value's object holds the value's condition.
TEST_F(CellStates, AValueOnACellWithDataIsAnObjectBesideTheEntity)
{
    std::string va = value_asset("map-1", "Cherry", "X", "obj-1", "price", "5");
    auto req = cells_req(MAP_TWO_FILES);
    req->objects = 1;
    req->value_asset_id = t(va);
    display(req.get(), "amount", DB_DISPLAY_NUMBER);
    state(req.get(), 0, {node_cond("price", 4, "5", 0, t(va))}, 0);
    std::map<std::string, std::pair<std::string, uint64_t>> cherry_x;  // object -> (amount, mask)
    size_t objects = 0;
    for (auto& c : run(req.get())) {
        objects++;
        if (c.row == 3 && c.col == 1) cherry_x[c.object_id] = {c.values[0], c.mask};
    }
    EXPECT_EQ(objects, 6u);  // one entity per data pair, and obj-1
    ASSERT_EQ(cherry_x.size(), 2u);
    EXPECT_EQ(cherry_x["obj-1"], std::make_pair(std::string("30.0"), (uint64_t)1));
    EXPECT_EQ(cherry_x.begin()->first.rfind("e:", 0), 0u);
    EXPECT_EQ(cherry_x.begin()->second, std::make_pair(std::string("30.0"), (uint64_t)0));
}

// The statement names its own columns label and ck beside the file's: a matrix over a column
// called label, in a file that also has a column ck, still reads.
TEST_F(MatrixCells, ColumnsNamedLikeTheStatementsOwn)
{
    std::string f = add_csv("lbl.csv", "key,label,ck\na,Oslo,1\na,Bergen,2\n");
    auto req = cells_req(MAP_MATRIX);
    id_bytes(f, req->row_asset_id);
    id_bytes(f, req->col_asset_id);
    req->row_name = req->col_name = "label";
    req->objects = 1;
    display(req.get(), "ck", DB_DISPLAY_TEXT);
    auto got = run(req.get());
    EXPECT_EQ(got.size(), 4u);
}

TEST_F(Cells, RowsWithAnEmptyKeyNeverJoin)
{
    std::string r = add_csv("ek_r.csv", "key,label\n  ,A\nk,B\n"), c = add_csv("ek_c.csv", "key,col\n ,C\nK ,D\n");
    auto req = cells_req(MAP_TWO_FILES);
    id_bytes(r, req->row_asset_id);
    id_bytes(c, req->col_asset_id);
    // B and D meet by letter case and blanks; A and C share only an empty key, which the
    // label tables leave out, and so does a single-cell request, which reads none.
    EXPECT_EQ(positions(run(req.get())), (Pos{{0, 0}}));
    req->single_cell = 1;
    req->single_row_hash = hash_of("A");
    req->single_col_hash = hash_of("C");
    EXPECT_TRUE(run(req.get()).empty());
    req->single_row_hash = hash_of("B");
    req->single_col_hash = hash_of("D");
    EXPECT_EQ(run(req.get()).size(), 1u);
}

// ---- The grid the user sees: the cells query, the two label pages, the state counts and the
// cell data of a map agree with one another, for every sort, ownership and show-non-matching
// setting of either axis.
class MapAgreement : public MapFixture {
protected:
    // A matrix file whose labels and keys hold every kind of near-blank and near-twin: NULL,
    // spaces, a no-break space (U+00A0), an ideographic space (U+3000), letter case and
    // surrounding-space variants, numbers as text. Rows 1 to 9 are the owned range below.
    std::string tricky_;
    void SetUp() override
    {
        MapFixture::SetUp();
        tricky_ = add_csv("tricky.csv",
                          "key,name,amount\n"
                          "k1,Oslo,5\n"
                          "k1,oslo,3\n"
                          "k1,\" Oslo\",2\n"
                          "k2,Oslo,1\n"
                          "k2,10,4\n"
                          "k2,9,6\n"
                          "k3,\xC2\xA0,7\n"
                          "k3,\xE3\x80\x80,8\n"
                          "k3,Tromso,2\n"
                          "\xC2\xA0,Bergen,9\n"
                          "\xE3\x80\x80,Narvik,1\n"
                          ",Bodo,2\n"
                          "k4,,3\n"
                          "k4,\"   \",4\n"
                          "k4,Tromso,5\n"
                          "k2,tromso,1\n"
                          "k5,010,2\n"
                          "k3,\xC2\xA0Tromso,3\n",
                          "amount:1");
        ASSERT_TRUE(duck_ok("INSERT INTO label_state_assignments (user_id, entity_type, entity_key, state_id) VALUES "
                            "('" + user_ + "', 'label', hash('Cherry'::VARCHAR), 's1'), ('" + user_ +
                            "', 'label', hash('Oslo'::VARCHAR), 's1'), ('" + user_ +
                            "', 'label', hash('Tromso'::VARCHAR), 's1')"));
    }

    struct Map {
        const char* name;
        const std::string* row_file;
        const std::string* col_file;
        const char* row_name;
        const char* col_name;
        const char* col_key;
        const char* row_number_col;  // a number column of the row file (sorts 1 and 2)
        const char* col_number_col;  // of the column file, or nullptr
        bool matrix;
    };
    std::vector<Map> maps()
    {
        return {{"two files", &rows_, &cols_, "label", "col", "key", "amount", nullptr, false},
                {"one file", &rows_, &rows_, "label", "date", "key", "amount", "amount", false},
                {"matrix", &matrix_, &matrix_, "name", "name", "", "amount", "amount", true},
                {"number labels", &rows_num_, &cols_, "code", "col", "key", "amount", nullptr, false},
                {"tricky matrix", &tricky_, &tricky_, "name", "name", "", "amount", "amount", true}};
    }
    struct SortCase {
        const char* name;
        int32_t type;
        uint8_t ascending;
    };
    static std::vector<SortCase> sort_cases()
    {
        return {{"label", 0, 1},         {"sum ascending", 1, 1}, {"sum descending", 1, 0}, {"largest key sum", 2, 0},
                {"count ascending", 3, 1}, {"count descending", 3, 0}, {"state group", 4, 1}, {"column value", 5, 1}};
    }
    struct Axis {
        SortCase sort;
        bool owned;
        bool show_all;
    };
    DbSortSpec sort_of(const Axis& a, const char* number_col)
    {
        DbSortSpec s = {};
        s.sort_type = a.sort.type;
        s.ascending = a.sort.ascending;
        // A file without a number column is sorted by its pair count instead.
        if ((s.sort_type == 1 || s.sort_type == 2) && !number_col) s.sort_type = 3;
        if (s.sort_type == 1 || s.sort_type == 2) s.attribute = number_col;
        if (s.sort_type == 5) s.attribute = "key";
        if (s.sort_type == 4) {
            s.state_ids[0] = "s1";
            s.state_count = 1;
        }
        return s;
    }
    static DbOwnershipSpec ownership_of(bool owned)
    {
        DbOwnershipSpec o = {};
        o.enabled = owned ? 1 : 0;
        o.index_ranges[0] = {0, 8};
        o.index_ranges_count = 1;
        return o;
    }
    // Amount 2 to 35 on the row file of the one-file and two-file maps: the filter that
    // show-non-matching lifts from the label tables but not from the cells.
    DbRangeFilter range_filter(const Map& m)
    {
        DbRangeFilter f = {};
        id_bytes(*m.row_file, f.file_id);
        f.column = "amount";
        f.min_value = "2";
        f.max_value = "35";
        f.column_type = 1;
        return f;
    }
    // Legend: amount >= 5 on the row file, and its negation through a reference.
    std::vector<DbDerivedNode> cond_, ref_;
    // The state filter every query of a check carries (none unless a test sets it).
    DbStateFilterSpec state_filter_ = {};
    template <typename Req> void sources(Req* r, const Map& m)
    {
        r->state_filter = state_filter_;
        r->user_id = user_.c_str();
        id_bytes(*m.row_file, r->row_asset_id);
        id_bytes(*m.col_file, r->col_asset_id);
        r->row_name = m.row_name;
        r->col_name = m.col_name;
        r->row_common_key = "key";
        r->col_common_key = m.col_key;
    }
    template <typename Req> void states(Req* r, const Map& m)
    {
        cond_ = {node_cond("amount", 2, "5", 1, m.row_file->c_str())};
        ref_ = {node_ref("big", 1)};
        r->states[0] = DbStateDef{};
        r->states[0].id = "big";
        r->states[0].nodes = cond_.data();
        r->states[0].node_count = 1;
        r->states[1] = DbStateDef{};
        r->states[1].id = "small";
        r->states[1].nodes = ref_.data();
        r->states[1].node_count = 1;
        r->state_count = 2;
        r->legend_state_ids[0] = "big";
        r->legend_state_ids[1] = "small";
        r->legend_count = 2;
    }

    struct Page {
        std::vector<std::string> labels;  // by position
    };
    Page page(const Map& m, uint8_t axis, const Axis& a, const Axis& other, bool filtered)
    {
        auto r = std::make_unique<DbLabelsReq>();
        sources(r.get(), m);
        r->axis = axis;
        r->start = 0;
        r->end = 1000;
        r->sort = sort_of(a, axis == 0 ? m.row_number_col : m.col_number_col);
        r->ownership = ownership_of(a.owned);
        r->other_ownership = ownership_of(other.owned);
        r->show_non_matching[axis] = a.show_all;
        r->show_non_matching[1 - axis] = other.show_all;
        if (filtered) r->range_filters[r->range_filter_count++] = range_filter(m);
        DbLabelsOut out;
        EXPECT_EQ(db_get_map_labels(db_, &arena_, r.get(), &out), 0);
        Page p;
        for (uint64_t i = 0; i < out.count; i++) {
            EXPECT_EQ(out.items[i].db_index, (int32_t)i);
            p.labels.push_back(out.items[i].label);
        }
        return p;
    }

    // One setting of both axes: every check of the agreement. Returns the cells' label pairs.
    std::set<std::pair<std::string, std::string>> check(const Map& m, const Axis& ra, const Axis& ca, bool filtered)
    {
        Page rows = page(m, 0, ra, ca, filtered), cols = page(m, 1, ca, ra, filtered);
        auto req = std::make_unique<DbCellsRangeReq>();
        sources(req.get(), m);
        req->row_end = req->col_end = 1000;
        req->row_sort = sort_of(ra, m.row_number_col);
        req->col_sort = sort_of(ca, m.col_number_col);
        req->row_ownership = ownership_of(ra.owned);
        req->col_ownership = ownership_of(ca.owned);
        req->show_non_matching_rows = ra.show_all;
        req->show_non_matching_cols = ca.show_all;
        if (filtered) req->range_filters[req->range_filter_count++] = range_filter(m);
        req->display_columns[0] = {m.row_name, DB_DISPLAY_TEXT, 0};
        req->display_columns[1] = {m.col_name, DB_DISPLAY_TEXT, 1};
        req->display_column_count = 2;
        states(req.get(), m);
        DbCellsRangeOut out;
        EXPECT_EQ(db_get_map_cells_range(db_, &arena_, req.get(), &out), 0);

        // Every cell sits under the labels of its row and its column.
        std::set<std::pair<std::string, std::string>> pairs;
        int64_t by_bit[2] = {}, by_winner[2] = {};
        for (uint64_t i = 0; i < out.count; i++) {
            const CellRangeCell& c = out.cells[i];
            std::vector<std::string> v;
            for (uint32_t at = c.display_offset, k = 0; k < c.display_count; k++) {
                uint32_t len = out.pool[at] | (uint32_t)out.pool[at + 1] << 8;
                v.push_back(std::string((const char*)out.pool + at + 2, len));
                at += 2 + len;
            }
            EXPECT_GE(c.row_index, 0);
            EXPECT_GE(c.col_index, 0);
            if (c.row_index < 0 || c.col_index < 0 || (size_t)c.row_index >= rows.labels.size() ||
                (size_t)c.col_index >= cols.labels.size()) {
                ADD_FAILURE() << "cell (" << c.row_index << ", " << c.col_index << ") outside the label pages";
                continue;
            }
            EXPECT_EQ(v[0], rows.labels[c.row_index]) << "row " << c.row_index;
            EXPECT_EQ(v[1], cols.labels[c.col_index]) << "column " << c.col_index;
            pairs.insert({v[0], v[1]});
            for (int b = 0; b < 2; b++) by_bit[b] += (c.rule_mask >> b) & 1;
            if (c.rule_mask & 1) by_winner[0]++;
            else if (c.rule_mask & 2) by_winner[1]++;
        }
        EXPECT_EQ(pairs.size(), out.count);

        // The legend's numbers are those of the grid.
        for (uint8_t mode : {0, 4}) {
            SCOPED_TRACE("count mode " + std::to_string(mode));
            auto cr = std::make_unique<DbStateCountsReq>();
            sources(cr.get(), m);
            cr->row_ownership = ownership_of(ra.owned);
            cr->col_ownership = ownership_of(ca.owned);
            cr->show_non_matching_rows = ra.show_all;
            cr->show_non_matching_cols = ca.show_all;
            if (filtered) cr->range_filters[cr->range_filter_count++] = range_filter(m);
            states(cr.get(), m);
            cr->count_mode = mode;
            DbStateCountsOut co = {};
            EXPECT_EQ(db_get_state_counts(db_, &arena_, cr.get(), &co), 0);
            EXPECT_EQ(co.total, (int64_t)out.count);
            EXPECT_EQ(co.visible_total, (int64_t)(rows.labels.size() * cols.labels.size()));
            EXPECT_EQ(co.count_len, 2);
            for (int32_t b = 0; b < co.count_len && b < 2; b++)
                EXPECT_EQ(co.counts[b].count, mode == 0 ? by_winner[b] : by_bit[b]) << "legend entry " << b;
        }
        return pairs;
    }

    // The data rows of a file as (row number, label text, normal key); NULL labels left out.
    struct Row {
        uint64_t row_number;
        std::string label, key;
    };
    std::vector<Row> raw_rows(const std::string& file, const char* label)
    {
        std::vector<Row> out;
        for (auto& r : duck_rows("SELECT row_number, CAST(\"" + std::string(label) +
                                 "\" AS VARCHAR), lower(trim(CAST(key AS VARCHAR))) FROM " + serve_name(file) +
                                 " WHERE \"" + label + "\" IS NOT NULL ORDER BY row_number"))
            out.push_back({std::stoull(r[0]), r[1], r[2]});
        return out;
    }
};

TEST_F(MapAgreement, CellsAndCountsAgreeWithTheLabelPagesUnderEverySetting)
{
    const std::vector<SortCase> sorts = sort_cases();
    const int n = (int)sorts.size();
    for (const Map& m : maps()) {
        SCOPED_TRACE(m.name);
        // 16 settings: every sort twice on each axis, beside another sort on the other, under
        // each ownership and show-non-matching setting of both axes; the one-file and two-file
        // maps under a value range that show-non-matching lifts from the labels.
        int with_cells = 0;
        const ::testing::TestResult* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
        const int failures_before = result->total_part_count();
        for (int k = 0; k < 16; k++) {
            Axis ra = {sorts[k % n], (k & 1) != 0, (k & 2) != 0};
            Axis ca = {sorts[(k + 3 + k / n) % n], (k & 4) != 0, (k & 8) != 0};
            SCOPED_TRACE(std::string("rows ") + ra.sort.name + (ra.owned ? " owned" : "") +
                         (ra.show_all ? " show-all" : "") + ", columns " + ca.sort.name + (ca.owned ? " owned" : "") +
                         (ca.show_all ? " show-all" : ""));
            with_cells += check(m, ra, ca, !m.matrix).empty() ? 0 : 1;
            arena_reset(&arena_);
            if (result->total_part_count() != failures_before) break;  // one setting's failures per map
        }
        if (result->total_part_count() == failures_before) {
            EXPECT_EQ(with_cells, 16);
        }
    }
}

// A state filter (s1 holds Cherry, Oslo and Tromso), on either axis or both, with or without
// the labels that carry no state, and with each axis showing or hiding the labels it does not
// keep: the legend counts the cells the grid shows, no more and no fewer.
TEST_F(MapAgreement, CountsFollowTheGridUnderEveryStateFilterSetting)
{
    struct FilterCase {
        const char* name;
        uint8_t apply_rows, apply_cols, include_other, with_state;
    };
    const FilterCase filters[] = {{"rows", 1, 0, 0, 1},
                                  {"columns", 0, 1, 0, 1},
                                  {"both axes", 1, 1, 0, 1},
                                  {"both axes and other labels", 1, 1, 1, 1},
                                  {"other labels only", 1, 1, 1, 0}};
    const SortCase label = sort_cases()[0];
    for (const Map& m : maps()) {
        SCOPED_TRACE(m.name);
        const ::testing::TestResult* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
        const int failures_before = result->total_part_count();
        for (const FilterCase& f : filters) {
            state_filter_ = {};
            state_filter_.active = 1;
            state_filter_.apply_rows = f.apply_rows;
            state_filter_.apply_cols = f.apply_cols;
            state_filter_.include_other = f.include_other;
            if (f.with_state) state_filter_.state_ids[state_filter_.count++] = "s1";
            // A matrix map reads one label table for both axes, built under the rows' setting.
            for (int k = 0; k < 4; k++) {
                Axis ra = {label, false, (k & 1) != 0}, ca = {label, false, (k & 2) != 0};
                if (m.matrix && ra.show_all != ca.show_all) continue;
                SCOPED_TRACE(std::string("state filter on ") + f.name + (ra.show_all ? ", rows show all" : "") +
                             (ca.show_all ? ", columns show all" : ""));
                check(m, ra, ca, false);
                arena_reset(&arena_);
                if (result->total_part_count() != failures_before) break;
            }
            if (result->total_part_count() != failures_before) break;  // one setting's failures per map
        }
    }
    state_filter_ = {};
}

// Cell data of a cell lists exactly the row pairs whose labels group into it: the labels as
// the label tables hold them (no folding of case or spaces), the keys joined in their normal
// form (never an empty one), each row once.
TEST_F(MapAgreement, CellDataListsExactlyTheRowsOfItsCell)
{
    for (const Map& m : maps()) {
        SCOPED_TRACE(m.name);
        Axis plain = {sort_cases()[0], false, false};
        auto pairs = check(m, plain, plain, false);
        ASSERT_FALSE(pairs.empty());
        std::vector<Row> rows = raw_rows(*m.row_file, m.row_name), cols = raw_rows(*m.col_file, m.col_name);
        bool one_file = *m.row_file == *m.col_file && !m.matrix;
        // The cells themselves: every label pair of joined rows whose labels the pages hold.
        std::set<std::pair<std::string, std::string>> want_cells;
        for (const std::pair<std::string, std::string>& cell : pairs) {
            SCOPED_TRACE(cell.first + " / " + cell.second);
            std::set<std::pair<uint64_t, uint64_t>> want;
            for (const Row& r : rows)
                for (const Row& c : cols) {
                    bool joined = one_file ? r.row_number == c.row_number && !r.key.empty()
                                           : r.key == c.key && !r.key.empty();
                    if (joined && r.label == cell.first && c.label == cell.second) want.insert({r.row_number, c.row_number});
                }
            auto req = std::make_unique<DbCellDataReq>();
            sources(req.get(), m);
            req->row_label = cell.first.c_str();
            req->col_label = cell.second.c_str();
            DbCellDataOut out = {};
            EXPECT_EQ(db_get_cell_data(db_, &arena_, req.get(), &out), 0);
            std::set<std::pair<uint64_t, uint64_t>> got;
            for (int32_t i = 0; i < out.row_count; i++) got.insert({out.rows[i].row_row_number, out.rows[i].col_row_number});
            EXPECT_EQ((size_t)out.row_count, got.size());
            EXPECT_EQ(got, want);
        }
    }
}

// Rows sorted by label (Bergen, Oslo, Tromso), columns by ascending sum (Tromso 2, Oslo 6,
// Bergen 7): the cells are still the three label pairs that share a key, each under its own
// row and column label.
TEST_F(MapAgreement, MatrixAxesSortedDifferentlyKeepCellsUnderTheirLabels)
{
    const Map m = maps()[2];
    Axis rows = {sort_cases()[0], false, false}, cols = {sort_cases()[1], false, false};
    EXPECT_EQ(check(m, rows, cols, false), (std::set<std::pair<std::string, std::string>>{
                                               {"Bergen", "Bergen"}, {"Oslo", "Oslo"}, {"Tromso", "Tromso"}}));
}
