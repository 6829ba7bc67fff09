// A small workspace of uploaded data files, ingested through the real ingest, and request
// builders for the three forms a map takes over them. Shared by the label, cell and count
// query tests.
//
// Files (every key column is `key`):
// - rows.csv (`rows_`): key, label, amount (number), date (date); 12 uploaded rows:
//     k1 Apple 10, k2 Banana 20, k3 <NULL label> 5, k4 <blank label> 7, k5 Cherry 30,
//     k6 Cherry 40 (one label under two keys), k7 " apple " 1 (a near twin of Apple),
//     k8 Date 3, k9 Elder 8, k10 Fig 2, k11 Grape 6, k12 Honeydew 4;
//   plus one authored row "Zucchini" (label and key) after them.
// - cols.csv (`cols_`): key, col: k1 X, k2 Y, k5 X, k6 Z, k8 Y, and k99 W, a key that
//   no row has (W has no partner).
// - matrix.csv (`matrix_`): key, name, amount: one file whose `name` is both axes.
// - rows_num.csv (`rows_num_`): key, code (number), amount: the rows file with a number
//   label column (k1 101, k2 102, k5 105, k6 105, k8 108).
//
// Forms: MAP_TWO_FILES (rows.csv label x cols.csv col, joined on key), MAP_SAME_FILE
// (rows.csv label x rows.csv date, joined row by row), MAP_MATRIX (matrix.csv name on
// both axes), MAP_NUMBER_LABELS (rows_num.csv code x cols.csv col).
#pragma once
#include "queries/db_cells_label_cache.h"
#include "queries/db_query_cells.h"
#include "queries/db_query_labels.h"
#include "support/serve_fixture.h"

#include <memory>
#include <string>

enum MapForm { MAP_TWO_FILES, MAP_SAME_FILE, MAP_MATRIX, MAP_NUMBER_LABELS };

class MapFixture : public ServeDbTest {
protected:
    void SetUp() override;

    // A labels request of the form's `axis` (0 rows, 1 columns) for the window [start, end),
    // label order, no filters. Texts point into this fixture.
    std::unique_ptr<DbLabelsReq> labels_req(MapForm form, uint8_t axis, int32_t start = 0, int32_t end = 100);
    // The label-cache request of the same axis.
    DbAxisLabelReq axis_req(MapForm form, uint8_t axis);
    std::unique_ptr<DbHeadingPositionsReq> heading_req(MapForm form, uint8_t axis);
    std::unique_ptr<DbParetoReq> pareto_req(MapForm form, uint8_t axis);
    // A cells request of the form for the window [0, 100) x [0, 100), label order, no
    // display columns, states or filters.
    std::unique_ptr<DbCellsRangeReq> cells_req(MapForm form);
    // The sources of the form only: counts (mode 0, no states) and cell data (no labels yet).
    std::unique_ptr<DbStateCountsReq> counts_req(MapForm form);
    std::unique_ptr<DbCellDataReq> cell_data_req(MapForm form);

    // 256 value filters on the file's `label` (the first value `first`, the others match
    // nothing) and a state filter of 64 ids with include-other on both axes: the largest
    // request a view makes. The texts live in the fixture until the next call.
    void many_filters(const std::string& file_id, const char* first, DbFilter* filters, uint32_t* count,
                      DbStateFilterSpec* state_filter);
    // A value filter on a data file's column.
    static DbFilter filter(const std::string& file_id, const char* column, const char* value);
    static void id_bytes(const std::string& id, uint8_t out[16]);

    // A value asset of `scope` holding one value `name` = `value` of `object` in the cell
    // (row, col), its serve table built. Returns the asset id text.
    std::string value_asset(const char* scope, const std::string& row, const std::string& col, const char* object,
                            const char* name, const char* value);
    uint64_t label_hash(const std::string& label);

    // Names of this thread's label tables now in DuckDB (duckdb_tables()).
    std::vector<std::string> label_tables();

    std::string rows_, cols_, matrix_, rows_num_;
    Arena arena_ = {};

private:
    struct Sources {
        const std::string* row_file;
        const std::string* col_file;
        const char* row_name;
        const char* col_name;
    };
    Sources sources(MapForm form);
    template <typename Req> void fill_sources(Req* r, MapForm form);
    template <typename Req> void fill_common(Req* r, MapForm form, uint8_t axis);
    std::vector<std::string> many_texts_;
    int values_added_ = 0;

public:
    void TearDown() override;
};
