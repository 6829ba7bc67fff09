/*
 * Loads four small CSV files and builds query requests over them, so that label, heading, count
 * and cell queries run against known data. A MapForm picks which files and label columns form the
 * two axes; sources maps it to names, fill_sources writes them into a request, and fill_common
 * adds the axis. The request builders set little beyond that, leaving filters and other options to
 * the test. Requests point into the fixture's own strings, so they must not outlive it.
 */
#include "support/map_fixture.h"

#include "queries/db_value_assets.h"
#include "storage/db_overlay.h"
#include "storage/db_serve.h"
#include "storage/qel_db.h"

#include <string.h>

// Labels chosen for edge cases: k3 has none, k4 only spaces, k5 and k6 share Cherry, and k7 is
// apple in lower case with spaces around it, next to the Apple of k1.
static const char* const ROWS_CSV =
    "key,label,amount,date\n"
    "k1,Apple,10,2024-01-01\n"
    "k2,Banana,20,2024-01-02\n"
    "k3,,5,2024-01-03\n"
    "k4,   ,7,2024-01-04\n"
    "k5,Cherry,30,2024-01-05\n"
    "k6,Cherry,40,2024-01-06\n"
    "k7,\" apple \",1,2024-01-07\n"
    "k8,Date,3,2024-01-08\n"
    "k9,Elder,8,2024-01-09\n"
    "k10,Fig,2,2024-01-10\n"
    "k11,Grape,6,2024-01-11\n"
    "k12,Honeydew,4,2024-01-12\n";

// Five keys also occur in the rows file: k1, k2, k5, k6 and k8. k99 has no partner there, and X
// stands on both k1 and k5, so one column label gathers two rows.
static const char* const COLS_CSV =
    "key,col\n"
    "k1,X\n"
    "k2,Y\n"
    "k5,X\n"
    "k6,Z\n"
    "k8,Y\n"
    "k99,W\n";

// Oslo is on m1 and m3, so four rows give three distinct names.
static const char* const MATRIX_CSV =
    "key,name,amount\n"
    "m1,Oslo,5\n"
    "m2,Bergen,7\n"
    "m3,Oslo,1\n"
    "m4,Tromso,2\n";

// Numeric labels, with 105 on both k5 and k6. Each key here also occurs in the columns file, so no
// row is left without a partner.
static const char* const ROWS_NUM_CSV =
    "key,code,amount\n"
    "k1,101,10\n"
    "k2,102,20\n"
    "k5,105,30\n"
    "k6,105,40\n"
    "k8,108,3\n";

void MapFixture::SetUp()
{
    ServeDbTest::SetUp();
    rows_ = add_csv("rows.csv", ROWS_CSV, "amount:1,date:2");
    cols_ = add_csv("cols.csv", COLS_CSV);
    matrix_ = add_csv("matrix.csv", MATRIX_CSV, "amount:1");
    rows_num_ = add_csv("rows_num.csv", ROWS_NUM_CSV, "code:1,amount:1");
    // Zucchini is in no CSV row. It goes in before the serve table is built, so that the build
    // reads the file with the extra label already present.
    ASSERT_EQ(db_insert_label_row(db_, rows_.c_str(), "label", "key", "Zucchini"), 0);
    ASSERT_EQ(db_build_serve_table(db_, rows_.c_str()), 0);
}

void MapFixture::TearDown()
{
    arena_free(&arena_);
    ServeDbTest::TearDown();
}

// Asks DuckDB for the hash instead of computing it here, so it agrees with hashes made in SQL over
// VARCHAR. It is unsigned 64-bit, hence stoull.
uint64_t MapFixture::label_hash(const std::string& label)
{
    return std::stoull(duck_one("SELECT hash('" + label + "'::VARCHAR)"));
}

std::string MapFixture::value_asset(const char* scope, const std::string& row, const std::string& col,
                                    const char* object, const char* name, const char* value)
{
    uint8_t id[16];
    EXPECT_EQ(db_value_asset_get_or_create(db_, &arena_, user_.c_str(), scope, id), 0);
    std::string text = db_uuid_to_str(&arena_, id);
    // SQLite integers are signed, so the hashes are cast to int64_t: 2^63 + 5 is stored as -2^63 +
    // 5, with the same bits. The running number keeps the row ids distinct.
    sqlite_exec("INSERT INTO cell_contents (id, user_id, row_hash, col_hash, scope_id, object_id, kind, value_name, "
                "value_text) VALUES ('v" + std::to_string(values_added_++) + "', '" + user_ + "', " +
                std::to_string((int64_t)label_hash(row)) + ", " + std::to_string((int64_t)label_hash(col)) + ", '" +
                scope + "', '" + object + "', 0, '" + name + "', '" + value + "')");
    // Built after the insert, so the table is made with the new value in place; each further call
    // builds it again.
    EXPECT_EQ(db_build_value_serve_table(db_, &arena_, user_.c_str(), text.c_str(), scope), 0);
    return text;
}

void MapFixture::id_bytes(const std::string& id, uint8_t out[16])
{
    ASSERT_EQ(db_uuid_from_str(id.c_str(), out), 0) << id;
}

DbFilter MapFixture::filter(const std::string& file_id, const char* column, const char* value)
{
    DbFilter f = {};
    id_bytes(file_id, f.file_id);
    f.column = column;
    f.value = value;
    return f;
}

// Returns pointers to the fixture's id strings, not copies. The same-file form puts two columns of
// one file against each other, while the matrix form uses one column for both axes.
MapFixture::Sources MapFixture::sources(MapForm form)
{
    switch (form) {
    case MAP_SAME_FILE: return {&rows_, &rows_, "label", "date"};
    case MAP_MATRIX: return {&matrix_, &matrix_, "name", "name"};
    case MAP_NUMBER_LABELS: return {&rows_num_, &cols_, "code", "col"};
    // Breaks to the return below, which also serves as the result for a value outside the enum.
    case MAP_TWO_FILES: break;
    }
    return {&rows_, &cols_, "label", "col"};
}

template <typename Req> void MapFixture::fill_sources(Req* r, MapForm form)
{
    Sources s = sources(form);
    r->user_id = user_.c_str();
    id_bytes(*s.row_file, r->row_asset_id);
    id_bytes(*s.col_file, r->col_asset_id);
    r->row_name = s.row_name;
    r->col_name = s.col_name;
    r->row_common_key = "key";
    // Only the matrix form differs here; the same-file form still joins on key on both sides.
    r->col_common_key = form == MAP_MATRIX ? "" : "key";
}

// For requests about one axis; those that cover both axes at once call fill_sources directly.
template <typename Req> void MapFixture::fill_common(Req* r, MapForm form, uint8_t axis)
{
    fill_sources(r, form);
    r->axis = axis;
}

std::unique_ptr<DbLabelsReq> MapFixture::labels_req(MapForm form, uint8_t axis, int32_t start, int32_t end)
{
    // make_unique value-initialises the request, so plain fields not set here start at zero. The
    // other builders rely on this too.
    auto r = std::make_unique<DbLabelsReq>();
    fill_common(r.get(), form, axis);
    r->start = start;
    r->end = end;
    return r;
}

std::unique_ptr<DbHeadingPositionsReq> MapFixture::heading_req(MapForm form, uint8_t axis)
{
    auto r = std::make_unique<DbHeadingPositionsReq>();
    fill_common(r.get(), form, axis);
    return r;
}

std::unique_ptr<DbParetoReq> MapFixture::pareto_req(MapForm form, uint8_t axis)
{
    auto r = std::make_unique<DbParetoReq>();
    fill_common(r.get(), form, axis);
    return r;
}

std::unique_ptr<DbStateCountsReq> MapFixture::counts_req(MapForm form)
{
    auto r = std::make_unique<DbStateCountsReq>();
    fill_sources(r.get(), form);
    return r;
}

std::unique_ptr<DbCellDataReq> MapFixture::cell_data_req(MapForm form)
{
    auto r = std::make_unique<DbCellDataReq>();
    fill_sources(r.get(), form);
    return r;
}

std::unique_ptr<DbCellsRangeReq> MapFixture::cells_req(MapForm form)
{
    auto r = std::make_unique<DbCellsRangeReq>();
    fill_sources(r.get(), form);
    // Both ends lie well past the data: the largest file has 12 rows plus the inserted label, so
    // the range takes in the whole map.
    r->row_end = 100;
    r->col_end = 100;
    return r;
}

DbAxisLabelReq MapFixture::axis_req(MapForm form, uint8_t axis)
{
    DbAxisLabelReq a = {};
    fill_common(&a, form, axis);
    return a;
}

// Lists the temporary label tables by name, sorted so that two lists can be compared directly. In
// LIKE an underscore matches any single character.
std::vector<std::string> MapFixture::label_tables()
{
    std::vector<std::string> out;
    for (auto& row : duck_rows("SELECT table_name FROM duckdb_tables() WHERE temporary AND "
                               "(table_name LIKE 'cells_rln_%' OR table_name LIKE 'cells_cln_%' OR "
                               "table_name LIKE 'cells_mlbl_%') ORDER BY table_name"))
        out.push_back(row[0]);
    return out;
}

// Appends 256 filters from *count on, so the array needs room for that many more: a count of 0
// ends at 256. The 64 state ids overwrite the spec's list from its start. A second call clears the
// texts that the first call's pointers refer to.
void MapFixture::many_filters(const std::string& file_id, const char* first, DbFilter* filters, uint32_t* count,
                              DbStateFilterSpec* state_filter)
{
    many_texts_.clear();
    // All 320 texts are stored before any c_str is taken, since a growing list may move its
    // strings. Index 0 holds the caller's text, 1 to 255 hold v1 to v255.
    for (int i = 0; i < 256; i++) many_texts_.push_back(i ? "v" + std::to_string(i) : first);
    for (int i = 0; i < 64; i++) many_texts_.push_back("s" + std::to_string(i));
    for (int i = 0; i < 256; i++) filters[(*count)++] = filter(file_id, "label", many_texts_[i].c_str());
    state_filter->active = 1;
    state_filter->apply_rows = 1;
    state_filter->apply_cols = 1;
    state_filter->include_other = 1;
    // State texts follow the filter texts, so s0 is at index 256 and s63 at 319.
    for (int i = 0; i < 64; i++) state_filter->state_ids[i] = many_texts_[256 + i].c_str();
    state_filter->count = 64;
}
