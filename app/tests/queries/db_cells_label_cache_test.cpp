// ctest-labels: queries labels db querycorrect peerinput fastpaths
#include "queries/db_cells_label_cache.h"

#include "storage/db_overlay.h"
#include "storage/db_serve.h"
#include "storage/qel_db_duckdb_rows.h"
#include "support/map_fixture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

class LabelCache : public MapFixture {
protected:
    uint64_t builds() { return db_->duck_ctx.label_builds; }
    std::string table_of(const DbAxisLabelReq& a)
    {
        char name[DB_LABEL_TABLE_NAME_CAP];
        db_cells_label_table_name(db_axis_req_is_matrix(&a), a.axis, db_cells_label_axis_config_hash(&a), name);
        return name;
    }
    bool exists(const std::string& table)
    {
        for (const std::string& t : label_tables())
            if (t == table) return true;
        return false;
    }
    // The setup statement with the fixture's random file ids replaced by ROWS / COLS / MATRIX.
    std::string setup_text(const DbAxisLabelReq& a)
    {
        SqlBuf* sb = (SqlBuf*)arena_alloc(&arena_, sizeof(SqlBuf));
        sql_buf_init_arena(sb, &arena_, CELLS_SQL_CAP);
        EXPECT_EQ(db_cells_label_build_sql(&arena_, &a, "t", sb), 0);
        std::string s = sb->buf;
        for (auto [id, name] : {std::pair{rows_, "ROWS"}, {cols_, "COLS"}, {matrix_, "MATRIX"}}) {
            std::string u = id;
            for (char& ch : u) ch = ch == '-' ? '_' : ch;
            for (size_t at; (at = s.find(u)) != std::string::npos;) s.replace(at, u.size(), name);
            for (size_t at; (at = s.find(id)) != std::string::npos;) s.replace(at, id.size(), name);
        }
        return s;
    }
};

// Every sort type in the axis and the matrix form, with a filter, ownership, a state filter
// and staged deletions: the texts the tables are built from.
TEST_F(LabelCache, SetupStatementsMatchTheirGoldenTexts)
{
    const char* excluded[] = {"Gone", "Also gone"};
    uint64_t owned[] = {42};
    DbFilter f[1];
    std::ostringstream all;
    for (MapForm form : {MAP_TWO_FILES, MAP_MATRIX}) {
        for (int32_t type = 0; type <= 5; type++) {
            DbAxisLabelReq a = axis_req(form, form == MAP_MATRIX ? 0 : 1);
            f[0] = filter(form == MAP_MATRIX ? matrix_ : cols_, form == MAP_MATRIX ? "name" : "col", "X");
            a.filters = f;
            a.filter_count = 1;
            a.ownership.enabled = 1;
            a.ownership.index_ranges[0] = {0, 4};
            a.ownership.index_ranges_count = 1;
            a.ownership.explicit_hashes = owned;
            a.ownership.explicit_hashes_count = 1;
            a.state_filter.active = 1;
            a.state_filter.apply_rows = a.state_filter.apply_cols = 1;
            a.state_filter.state_ids[0] = "s1";
            a.state_filter.count = 1;
            a.row_excluded = a.col_excluded = excluded;
            a.row_excluded_count = a.col_excluded_count = 2;
            a.sort.sort_type = type;
            a.sort.ascending = type == 3 ? 1 : 0;
            a.sort.attribute = type == 1 || type == 2 || type == 5 ? (form == MAP_MATRIX ? "amount" : "col") : nullptr;
            if (type == 4) {
                a.sort.state_ids[0] = "s1";
                a.sort.state_ids[1] = "s'2";
                a.sort.state_count = 2;
            }
            all << "-- " << (form == MAP_MATRIX ? "matrix" : "axis") << " sort " << type << "\n"
                << setup_text(a) << "\n";
        }
    }
    std::string golden_path = std::string(BRINDLECOT_SOURCE_DIR) + "/app/tests/data/label_setup_golden.sql";
    std::ifstream in(golden_path);
    std::stringstream golden;
    golden << in.rdbuf();
    if (golden.str() != all.str()) {
        std::ofstream(std::string(BRINDLECOT_SOURCE_DIR) + "/build/label_setup_actual.sql") << all.str();
        ADD_FAILURE() << "setup statements differ from " << golden_path << " (actual in build/label_setup_actual.sql)";
    }
}

// A label needs a row whose key has something besides spaces: empty, missing and all-space
// keys drop their labels; a key with a leading space or a tab keeps its label. Label and key
// sorts test the key differently (once per row, or per key and label pair).
TEST_F(LabelCache, OnlyLabelsWithANonBlankKeyAreKept)
{
    std::string keys = add_csv("keys.csv", "key,label,amount\n,A,1\n   ,B,1\n k,C,1\nk,D,1\n\"\tk\",E,1\n", "amount:1");
    for (int32_t type : {0, 2}) {
        SCOPED_TRACE(type);
        DbAxisLabelReq a = axis_req(MAP_TWO_FILES, 0);
        id_bytes(keys, a.row_asset_id);
        a.sort.sort_type = type;
        a.sort.attribute = "amount";
        ASSERT_EQ(db_cells_label_warm_axis(db_, &arena_, &a), 1);
        std::vector<std::string> got;
        for (const auto& r : duck_rows("SELECT row_label FROM " + table_of(a) + " ORDER BY row_label")) got.push_back(r[0]);
        EXPECT_EQ(got, (std::vector<std::string>{"C", "D", "E"}));
    }
}

// One blank rule for keys and labels under every sort: a text of nothing but spaces, the
// no-break space (U+00A0) or the ideographic space (U+3000) is blank, as it is for the key's
// normal form lower(trim()); a tab, or a space before other text, is not.
TEST_F(LabelCache, SpaceOnlyKeysAndLabelsAreBlankUnderEverySort)
{
    std::string file = add_csv("spaces.csv",
                               "key,label,amount\n"
                               "k,\xC2\xA0,1\n"                 // no-break space label
                               "k,\xE3\x80\x80\xC2\xA0 ,1\n"    // ideographic, no-break and plain space
                               "\xC2\xA0,A,1\n"                 // keys of spaces alone
                               "\xE3\x80\x80,B,1\n"
                               "k,\xC2\xA0" "C,1\n"
                               "k,\"\tD\",1\n"
                               "\" k\",E,1\n",
                               "amount:1");
    for (bool matrix : {false, true}) {
        for (int32_t type = 0; type <= 5; type++) {
            SCOPED_TRACE(testing::Message() << (matrix ? "matrix" : "axis") << " sort " << type);
            DbAxisLabelReq a = axis_req(matrix ? MAP_MATRIX : MAP_TWO_FILES, 0);
            id_bytes(file, a.row_asset_id);
            if (matrix) {
                id_bytes(file, a.col_asset_id);
                a.row_name = a.col_name = "label";
            }
            a.sort.sort_type = type;
            a.sort.attribute = "amount";
            a.sort.state_ids[0] = "s1";
            a.sort.state_count = type == 4 ? 1 : 0;
            ASSERT_EQ(db_cells_label_warm_axis(db_, &arena_, &a), 1);
            std::vector<std::string> got;
            for (const auto& r : duck_rows("SELECT " + std::string(matrix ? "label" : "row_label") + " FROM " +
                                           table_of(a) + " ORDER BY 1"))
                got.push_back(r[0]);
            EXPECT_EQ(got, (std::vector<std::string>{"\tD", "E", "\xC2\xA0" "C"}));
        }
    }
}

// The probe of a file keeps the parts its data needs, and the statement without the others
// gives the same table as the full one, in every form, for label order and a per-key sort.
TEST_F(LabelCache, ProbedStatementsBuildTheSameTablesAsTheFullOnes)
{
    const int A = DB_LABEL_KEEP_AUTHORED_ORDER, K = DB_LABEL_KEEP_KEY_TEST, L = DB_LABEL_KEEP_LABEL_TEST;
    struct Case {
        const char* name;
        std::string csv;
        const char* types;
        const char* label;  // the label column
        bool authored;      // an authored row "Aaa" is added (it sorts last)
        int keep;           // what the probe keeps (for the label column on the key column "key")
    } cases[] = {
        {"clean text", "key,label,amount\nk1,Bee,1\nk2,Ant,2\nk1,Ant,3\n", "amount:1", "label", false, 0},
        {"authored row", "key,label,amount\nk1,Bee,1\nk2,Ant,2\n", "amount:1", "label", true, A},
        {"NULL key", "key,label,amount\n,Bee,1\nk2,Ant,2\n", "amount:1", "label", false, K},
        {"blank and space-only keys", "key,label,amount\n   ,Bee,1\n\xC2\xA0,Cat,1\nk2,Ant,2\n", "amount:1", "label",
         false, K},
        {"NULL and blank labels", "key,label,amount\nk1,,1\nk2,\"  \",2\nk3,\xE3\x80\x80,3\nk4,Ant,4\n", "amount:1",
         "label", false, L},
        {"leading tab and non-ASCII label", "key,label,amount\nk1,\"\tAnt\",1\nk2,\xC3\xA9t\xC3\xA9,2\n", "amount:1",
         "label", false, L},
        {"number labels", "key,name,amount\nk1,Bee,1\nk2,Ant,2\nk3,Ant,2\n", "amount:1", "amount", false, 0},
        {"number labels with a NULL", "key,name,amount\nk1,Bee,1\nk2,Ant,\n", "amount:1", "amount", false, L},
        {"date labels", "key,name,day\nk1,Bee,2024-01-02\nk2,Ant,2024-01-01\n", "day:2", "day", false, 0},
        {"number keys", "key,label,amount\n1,Bee,1\n2,Ant,2\n,Cat,3\n", "key:1,amount:1", "label", false, K},
    };
    int n = 0;
    for (const Case& c : cases) {
        std::string file = add_csv("probe" + std::to_string(n++) + ".csv", c.csv, c.types);
        if (c.authored) {
            ASSERT_EQ(db_insert_label_row(db_, file.c_str(), c.label, "key", "Aaa"), 0);
            ASSERT_EQ(db_build_serve_table(db_, file.c_str()), 0);
        }
        for (MapForm form : {MAP_TWO_FILES, MAP_MATRIX, MAP_SAME_FILE}) {
            for (int32_t sort : {DB_SORT_TYPE_LABEL, DB_SORT_TYPE_COUNT}) {
                SCOPED_TRACE(testing::Message() << c.name << ", form " << form << ", sort " << sort);
                DbAxisLabelReq a = axis_req(form, 0);
                id_bytes(file, a.row_asset_id);
                a.row_name = c.label;
                if (form != MAP_TWO_FILES) id_bytes(file, a.col_asset_id);
                if (form == MAP_MATRIX) a.col_name = c.label;
                if (form == MAP_SAME_FILE) a.col_name = "key";
                a.sort.sort_type = sort;
                uint8_t keep = db_cells_label_probe(db_, &arena_, &a);
                // A one-file axis joins row by row and tests no key.
                EXPECT_EQ(keep, form == MAP_SAME_FILE ? (c.keep & ~K) : c.keep);
                std::vector<std::vector<std::string>> tables[2];
                for (int probed = 0; probed < 2; probed++) {
                    SqlBuf* sb = (SqlBuf*)arena_alloc(&arena_, sizeof(SqlBuf));
                    sql_buf_init_arena(sb, &arena_, CELLS_SQL_CAP);
                    ASSERT_EQ(db_cells_label_build_sql_keeping(&arena_, &a, "probe_t",
                                                               probed ? keep : (uint8_t)DB_LABEL_KEEP_ALL, sb),
                              0);
                    duckdb_result res;
                    ASSERT_EQ(duckdb_exec_query(db_, sb, &res), 0) << sb->buf;
                    duckdb_destroy_result(&res);
                    tables[probed] = duck_rows("SELECT * FROM probe_t ORDER BY 2, 1");
                }
                EXPECT_FALSE(tables[0].empty());
                EXPECT_EQ(tables[1], tables[0]);
            }
        }
    }
}

// The probe runs once per file, key and label column until the data changes.
TEST_F(LabelCache, TheProbeIsRememberedUntilTheDataChanges)
{
    DbAxisLabelReq a = axis_req(MAP_TWO_FILES, 0);
    uint64_t before = db_->duck_ctx.label_probes_run;
    uint8_t keep = db_cells_label_probe(db_, &arena_, &a);
    // The fixture's rows: an authored row, NULL and blank labels, keys all present.
    EXPECT_EQ(keep, DB_LABEL_KEEP_AUTHORED_ORDER | DB_LABEL_KEEP_LABEL_TEST);
    a.sort.sort_type = DB_SORT_TYPE_COUNT;
    EXPECT_EQ(db_cells_label_probe(db_, &arena_, &a), keep);
    EXPECT_EQ(db_->duck_ctx.label_probes_run, before + 1);
    __atomic_add_fetch(&db_->dataset_generation, 1, __ATOMIC_ACQ_REL);
    EXPECT_EQ(db_cells_label_probe(db_, &arena_, &a), keep);
    EXPECT_EQ(db_->duck_ctx.label_probes_run, before + 2);
}

// The statements run: every sort type builds a table in each form.
TEST_F(LabelCache, EveryFormAndSortTypeBuilds)
{
    for (MapForm form : {MAP_TWO_FILES, MAP_SAME_FILE, MAP_MATRIX, MAP_NUMBER_LABELS}) {
        for (uint8_t axis : {0, 1}) {
            for (int32_t type = 0; type <= 5; type++) {
                SCOPED_TRACE(testing::Message() << "form " << form << " axis " << (int)axis << " sort " << type);
                DbAxisLabelReq a = axis_req(form, axis);
                a.sort.sort_type = type;
                a.sort.attribute = "amount";
                a.sort.state_ids[0] = "s1";
                a.sort.state_count = type == 4 ? 1 : 0;
                // cols.csv has only text columns: a sum over one is refused by DuckDB, orderly.
                bool text_sum = (form == MAP_TWO_FILES || form == MAP_NUMBER_LABELS) && axis == 1;
                if (text_sum) a.sort.attribute = "col";
                text_sum = text_sum && (type == 1 || type == 2);
                EXPECT_EQ(db_cells_label_warm_axis(db_, &arena_, &a), text_sum ? 0 : 1);
                EXPECT_EQ(exists(table_of(a)), !text_sum);
            }
        }
    }
}

TEST_F(LabelCache, TheSameConfigurationHitsAndEveryInputChangesTheKey)
{
    DbAxisLabelReq base = axis_req(MAP_TWO_FILES, 0);
    ASSERT_EQ(db_cells_label_warm_axis(db_, &arena_, &base), 1);
    uint64_t b = builds();
    ASSERT_EQ(db_cells_label_warm_axis(db_, &arena_, &base), 1);
    EXPECT_EQ(builds(), b);
    EXPECT_EQ(db_->duck_ctx.label_hits, 1u);

    static DbFilter f;
    f = filter(rows_, "label", "Apple");
    static uint64_t owned[] = {7};
    static const char* excluded[] = {"Apple"};
    using Edit = void (*)(DbAxisLabelReq*);
    const std::pair<const char*, Edit> changes[] = {
        {"axis", [](DbAxisLabelReq* a) { a->axis = 1; }},
        {"filter value", [](DbAxisLabelReq* a) { a->filters = &f; a->filter_count = 1; }},
        {"sort direction", [](DbAxisLabelReq* a) { a->sort.ascending = 1; }},
        {"sort states", [](DbAxisLabelReq* a) { a->sort.sort_type = 4; a->sort.state_ids[0] = "s"; a->sort.state_count = 1; }},
        {"ownership", [](DbAxisLabelReq* a) { a->ownership.enabled = 1; a->ownership.explicit_hashes = owned; a->ownership.explicit_hashes_count = 1; }},
        {"state filter", [](DbAxisLabelReq* a) { a->state_filter.active = 1; }},
        {"label-state generation of the filter", [](DbAxisLabelReq* a) { a->state_filter.label_state_generation = 3; }},
        {"label-state counter past 2^32", [](DbAxisLabelReq* a) { a->state_filter.label_state_generation = 1ull << 32; }},
        {"staged deletions", [](DbAxisLabelReq* a) { a->row_excluded = excluded; a->row_excluded_count = 1; }},
        {"show non-matching", [](DbAxisLabelReq* a) { a->show_non_matching = 1; }},
        {"authored axis", [](DbAxisLabelReq* a) { a->authored_axis = 1; }},
    };
    uint64_t base_hash = db_cells_label_axis_config_hash(&base);
    for (const auto& [name, edit] : changes) {
        DbAxisLabelReq a = base;
        edit(&a);
        EXPECT_NE(db_cells_label_axis_config_hash(&a), base_hash) << name;
    }
    // The counter is 64-bit: one that passed 2^32 is not taken for an old one.
    DbAxisLabelReq grouped = base;
    grouped.sort.sort_type = 4;
    grouped.sort.state_ids[0] = "s";
    grouped.sort.state_count = 1;
    grouped.sort.state_assign_generation = 1;
    DbAxisLabelReq later = grouped;
    later.sort.state_assign_generation = (1ull << 32) + 1;
    EXPECT_NE(db_cells_label_axis_config_hash(&later), db_cells_label_axis_config_hash(&grouped));
    // The column deletions do not touch the row table; an armed (inactive) range changes nothing.
    DbAxisLabelReq a = base;
    a.col_excluded = excluded;
    a.col_excluded_count = 1;
    DbRangeFilter armed = {};
    id_bytes(rows_, armed.file_id);
    armed.column = "amount";
    armed.min_value = "100";
    armed.inactive = 1;
    a.range_filters = &armed;
    a.range_filter_count = 1;
    EXPECT_EQ(db_cells_label_axis_config_hash(&a), base_hash);
    armed.inactive = 0;
    EXPECT_NE(db_cells_label_axis_config_hash(&a), base_hash);
}

TEST_F(LabelCache, IncompleteRequestsBuildNothing)
{
    const std::pair<const char*, void (*)(DbAxisLabelReq*)> cases[] = {
        {"state sort without states", [](DbAxisLabelReq* a) { a->sort.sort_type = 4; }},
        {"sum without column", [](DbAxisLabelReq* a) { a->sort.sort_type = 1; }},
        {"column value with an empty column", [](DbAxisLabelReq* a) { a->sort.sort_type = 5; a->sort.attribute = ""; }},
        {"two files without a column key", [](DbAxisLabelReq* a) { a->col_common_key = ""; }},
        {"sort type 6", [](DbAxisLabelReq* a) { a->sort.sort_type = 6; }},
    };
    for (const auto& [name, edit] : cases) {
        DbAxisLabelReq a = axis_req(MAP_TWO_FILES, 0);
        edit(&a);
        EXPECT_EQ(db_cells_label_warm_axis(db_, &arena_, &a), 0) << name;
    }
    EXPECT_TRUE(label_tables().empty());
    EXPECT_EQ(builds(), 0u);
}

// Sixteen tables at most: the seventeenth configuration replaces the least recently used.
TEST_F(LabelCache, SeventeenthConfigurationEvictsTheLeastRecentlyUsed)
{
    std::vector<DbFilter> filters(17);
    std::vector<std::string> values(17);
    std::vector<DbAxisLabelReq> reqs;
    for (int i = 0; i < 17; i++) {
        values[i] = "v" + std::to_string(i);
        filters[i] = filter(rows_, "label", values[i].c_str());
        DbAxisLabelReq a = axis_req(MAP_TWO_FILES, 0);
        a.filters = &filters[i];
        a.filter_count = 1;
        reqs.push_back(a);
    }
    for (int i = 0; i < 16; i++) ASSERT_EQ(db_cells_label_warm_axis(db_, &arena_, &reqs[i]), 1);
    ASSERT_EQ(label_tables().size(), 16u);
    ASSERT_EQ(db_cells_label_warm_axis(db_, &arena_, &reqs[0]), 1);  // now 1 is the oldest
    ASSERT_EQ(db_cells_label_warm_axis(db_, &arena_, &reqs[16]), 1);
    EXPECT_EQ(label_tables().size(), 16u);
    EXPECT_FALSE(exists(table_of(reqs[1])));
    EXPECT_TRUE(exists(table_of(reqs[0])));
    EXPECT_TRUE(exists(table_of(reqs[16])));
    EXPECT_EQ(db_->duck_ctx.label_evictions, 1u);
}

TEST_F(LabelCache, ANewDatasetGenerationRebuildsAtNextUse)
{
    DbAxisLabelReq a = axis_req(MAP_TWO_FILES, 0);
    ASSERT_EQ(db_cells_label_warm_axis(db_, &arena_, &a), 1);
    __atomic_add_fetch(&db_->dataset_generation, 1, __ATOMIC_ACQ_REL);
    uint64_t b = builds();
    ASSERT_EQ(db_cells_label_warm_axis(db_, &arena_, &a), 1);
    EXPECT_EQ(builds(), b + 1);
    EXPECT_EQ(label_tables().size(), 1u);
}

// A label-state write bumps the counter the request builders copy into state-group sorts and
// applying state filters: those axes get new tables, the others keep theirs.
TEST_F(LabelCache, ALabelStateWriteRebuildsOnlyAxesThatDependOnStates)
{
    DbAxisLabelReq plain = axis_req(MAP_TWO_FILES, 0);
    DbAxisLabelReq grouped = axis_req(MAP_TWO_FILES, 0);
    grouped.sort.sort_type = 4;
    grouped.sort.state_ids[0] = "s1";
    grouped.sort.state_count = 1;
    DbAxisLabelReq filtered = axis_req(MAP_TWO_FILES, 1);
    filtered.state_filter.active = 1;
    filtered.state_filter.apply_cols = 1;
    filtered.state_filter.include_other = 1;
    for (DbAxisLabelReq* r : {&plain, &grouped, &filtered}) ASSERT_EQ(db_cells_label_warm_axis(db_, &arena_, r), 1);
    uint64_t counter = __atomic_add_fetch(&db_->label_state_generation, 1, __ATOMIC_ACQ_REL);
    grouped.sort.state_assign_generation = counter;
    filtered.state_filter.label_state_generation = counter;
    uint64_t b = builds();
    for (DbAxisLabelReq* r : {&plain, &grouped, &filtered}) ASSERT_EQ(db_cells_label_warm_axis(db_, &arena_, r), 1);
    EXPECT_EQ(builds(), b + 2);
    EXPECT_EQ(label_tables().size(), 5u);  // the two old tables age out through the LRU
}

TEST_F(LabelCache, InvalidatingAFileDropsItsTablesAndEveryRememberedTotal)
{
    DbAxisLabelReq two = axis_req(MAP_TWO_FILES, 1);  // rows.csv x cols.csv
    DbAxisLabelReq matrix = axis_req(MAP_MATRIX, 0);
    ASSERT_EQ(db_cells_label_warm_axis(db_, &arena_, &two), 1);
    ASSERT_EQ(db_cells_label_warm_axis(db_, &arena_, &matrix), 1);
    db_->duck_ctx.label_counts[7].labels_key = 5;
    uint8_t id[16];
    id_bytes(cols_, id);
    db_cells_label_invalidate_file_local(db_, id);
    EXPECT_FALSE(exists(table_of(two)));
    EXPECT_TRUE(exists(table_of(matrix)));
    EXPECT_EQ(db_->duck_ctx.label_counts[7].labels_key, 0u);
    db_cells_label_drop_all(db_);
    EXPECT_TRUE(label_tables().empty());
}

TEST_F(LabelCache, StagedDeletionsAndTypedKeys)
{
    // Number labels and a number key both build (trim and lower of numbers are refused).
    std::string id = add_csv("nums.csv", "num,code\n1,7\n2,8\n", "num:1,code:1");
    DbAxisLabelReq a = axis_req(MAP_TWO_FILES, 0);
    id_bytes(id, a.row_asset_id);
    a.row_name = "code";
    a.row_common_key = "num";
    ASSERT_EQ(db_cells_label_warm_axis(db_, &arena_, &a), 1);
    EXPECT_EQ(duck_rows("SELECT row_label, row_idx, label_hash = hash(row_label) FROM " + table_of(a) + " ORDER BY 2"),
              (std::vector<std::vector<std::string>>{{"7.0", "0", "true"}, {"8.0", "1", "true"}}));

    // A matrix table leaves out the deletions of both axes.
    DbAxisLabelReq m = axis_req(MAP_MATRIX, 0);
    const char* rows[] = {"Oslo"};
    const char* cols[] = {"Tromso"};
    m.row_excluded = rows;
    m.row_excluded_count = 1;
    m.col_excluded = cols;
    m.col_excluded_count = 1;
    ASSERT_EQ(db_cells_label_warm_axis(db_, &arena_, &m), 1);
    EXPECT_EQ(duck_rows("SELECT label, row_idx, col_idx FROM " + table_of(m)),
              (std::vector<std::vector<std::string>>{{"Bergen", "0", "0"}}));
}

// A file's own columns may carry the names the statements give their results (label, ck,
// join_key, row_label, col_label): the tables still group the label and key columns the
// request names, under the per-key sorts too.
TEST_F(LabelCache, FileColumnsNamedLikeTheGeneratedOnesAreNotRead)
{
    std::string id = add_csv("named.csv",
                             "key,name,label,ck,join_key,row_label,col_label,amount\n"
                             "k1,Oslo,x,c,j,r,q,1\nk2,Oslo,y,d,j,r,q,2\nk1,Bergen,x,c,j,r,q,5\n",
                             "amount:1");
    struct Case {
        const char* name;
        MapForm form;
        uint8_t axis;
        std::vector<std::vector<std::string>> want;  // label, index
    };
    const Case cases[] = {
        // Largest per-key sum descending: Bergen 5, Oslo 2.
        {"matrix", MAP_MATRIX, 0, {{"Bergen", "0"}, {"Oslo", "1"}}},
        {"axis rows", MAP_TWO_FILES, 0, {{"Bergen", "0"}, {"Oslo", "1"}}},
        {"axis columns", MAP_TWO_FILES, 1, {{"Bergen", "0"}, {"Oslo", "1"}}},
    };
    for (const Case& c : cases) {
        for (int32_t type : {DB_SORT_TYPE_MAX_KEY_SUM, DB_SORT_TYPE_COUNT}) {
            SCOPED_TRACE(testing::Message() << c.name << " sort " << type);
            DbAxisLabelReq a = axis_req(c.form, c.axis);
            // The matrix reads the file on both axes; an axis table only its own side.
            if (c.form == MAP_MATRIX || c.axis == 0) {
                id_bytes(id, a.row_asset_id);
                a.row_name = "name";
                a.row_common_key = "key";
            }
            if (c.form == MAP_MATRIX || c.axis == 1) {
                id_bytes(id, a.col_asset_id);
                a.col_name = "name";
                a.col_common_key = "key";
            }
            a.sort.sort_type = type;
            a.sort.attribute = "amount";
            ASSERT_EQ(db_cells_label_warm_axis(db_, &arena_, &a), 1);
            const char* label = c.form == MAP_MATRIX ? "label" : c.axis == 0 ? "row_label" : "col_label";
            const char* idx = c.axis == 0 ? "row_idx" : "col_idx";
            auto got = duck_rows(std::string("SELECT ") + label + ", " + idx + " FROM " + table_of(a) + " ORDER BY 2");
            // Counts of (key, label) pairs: Oslo 2, Bergen 1, descending.
            EXPECT_EQ(got, type == DB_SORT_TYPE_COUNT ? (std::vector<std::vector<std::string>>{{"Oslo", "0"}, {"Bergen", "1"}})
                                                      : c.want);
        }
    }
}

// Requests at the limits come from user data or a participant's view: they are built or
// refused, never a stop of the program.
TEST_F(LabelCache, LargeRequestsDoNotStopTheProgram)
{
    std::vector<std::string> columns, values;
    for (int i = 0; i < 64; i++) {
        columns.push_back(std::string(250, 'c') + std::to_string(1000 + i));
        values.push_back("v" + std::to_string(i));
    }
    std::vector<std::string> gone;
    for (int i = 0; i < 256; i++) gone.push_back("gone " + std::to_string(i));
    std::vector<const char*> gone_ptrs;
    for (auto& g : gone) gone_ptrs.push_back(g.c_str());
    for (MapForm form : {MAP_TWO_FILES, MAP_MATRIX}) {
        std::vector<DbFilter> filters;
        for (int i = 0; i < 64; i++)
            filters.push_back(filter(form == MAP_MATRIX ? matrix_ : rows_, columns[i].c_str(), values[i].c_str()));
        DbAxisLabelReq a = axis_req(form, 0);
        a.filters = filters.data();
        a.filter_count = 64;
        a.row_excluded = a.col_excluded = gone_ptrs.data();
        a.row_excluded_count = a.col_excluded_count = 256;
        // The columns do not exist: DuckDB refuses the statement; nothing else happens.
        EXPECT_EQ(db_cells_label_warm_axis(db_, &arena_, &a), 0);
    }
}

// A cells request warms a row and a column table (two matrix tables for a matrix map), each
// axis with its own sort, ownership and show-non-matching flag.
TEST_F(LabelCache, CellsRequestWarmsBothAxesTables)
{
    auto two = cells_req(MAP_TWO_FILES);
    two->col_sort.sort_type = DB_SORT_TYPE_COUNT;
    two->show_non_matching_rows = 1;
    ASSERT_EQ(db_cells_label_warm_cells_axes(db_, &arena_, two.get()), 1);
    DbAxisLabelReq rows = axis_req(MAP_TWO_FILES, 0), cols = axis_req(MAP_TWO_FILES, 1);
    rows.show_non_matching = 1;
    cols.sort.sort_type = DB_SORT_TYPE_COUNT;
    EXPECT_EQ(label_tables().size(), 2u);
    EXPECT_TRUE(exists(table_of(rows)));
    EXPECT_TRUE(exists(table_of(cols)));

    auto matrix = cells_req(MAP_MATRIX);
    matrix->col_sort.sort_type = DB_SORT_TYPE_COUNT;
    ASSERT_EQ(db_cells_label_warm_cells_axes(db_, &arena_, matrix.get()), 1);
    EXPECT_EQ(label_tables().size(), 4u);
    DbAxisLabelReq matrix_cols = axis_req(MAP_MATRIX, 1);
    matrix_cols.sort.sort_type = DB_SORT_TYPE_COUNT;
    EXPECT_TRUE(exists(table_of(axis_req(MAP_MATRIX, 0))));
    EXPECT_TRUE(exists(table_of(matrix_cols)));

    auto incomplete = cells_req(MAP_TWO_FILES);
    incomplete->col_common_key = "";
    EXPECT_EQ(db_cells_label_warm_cells_axes(db_, &arena_, incomplete.get()), 0);
    incomplete = cells_req(MAP_TWO_FILES);
    incomplete->col_sort.sort_type = DB_SORT_TYPE_SUM;  // without an attribute
    EXPECT_EQ(db_cells_label_warm_cells_axes(db_, &arena_, incomplete.get()), 0);
    EXPECT_EQ(label_tables().size(), 4u);
}
