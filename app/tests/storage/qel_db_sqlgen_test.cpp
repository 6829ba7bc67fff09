// ctest-labels: ingest storage storagefix
#include "storage/db.h"
#include "storage/qel_db_duckdb_rows.h"
#include "storage/qel_db_sqlgen.h"
#include "support/db_fixture.h"

#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// Checks the SQL that the generator writes, first as exact text with its bound values, then by
// running it on DuckDB against a small table. Filters and ranges go through sql_group_filters,
// which merges them by data file and column; the conditions for one file are then appended to a
// SqlBuf, and each question mark gets its value pushed in the same order. State filters, rank
// subqueries and ownership conditions are appended to such a buffer in the same way. The last
// tests cover limits: names and ids that are refused, and buffers that fill up. new_buf returns an
// empty, initialised buffer.
std::unique_ptr<SqlBuf> new_buf()
{
    std::unique_ptr<SqlBuf> sb(new SqlBuf);
    sql_buf_init(sb.get());
    return sb;
}

// Lists the parameters in binding order. A null text appears as "(null)", so it cannot be mistaken
// for an empty one, and a parameter of another kind fails the test without ending it.
std::vector<std::string> bound_texts(const SqlBuf& sb)
{
    std::vector<std::string> out;
    for (int i = 0; i < sb.param_count; i++) {
        EXPECT_EQ(sb.params[i].kind, SQL_PARAM_VARCHAR);
        out.push_back(sb.params[i].value.text ? sb.params[i].value.text : "(null)");
    }
    return out;
}

const uint8_t FILE_A[16] = {0xa1, 0xb2, 0xc3, 0xd4, 0x01, 0x02, 0x43, 0x04, 0x85, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c};
const uint8_t FILE_B[16] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x47, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x00};
// Must stay the text of FILE_A's bytes, with hyphens after bytes 4, 6, 8 and 10, because the
// conditions are chosen by this text and not by the bytes.
const char* const FILE_A_TEXT = "a1b2c3d4-0102-4304-8506-0708090a0b0c";

DbFilter filter(const uint8_t* id, const char* column, const char* value)
{
    DbFilter f = {};
    memcpy(f.file_id, id, 16);
    f.column = column;
    f.value = value;
    return f;
}

// An empty or null bound leaves that side open. In the cases below type 1 casts the bound to
// DOUBLE, type 2 casts it to DATE, and type 0 compares it as it is.
DbRangeFilter range(const uint8_t* id, const char* column, const char* lo, const char* hi, int type)
{
    DbRangeFilter r = {};
    memcpy(r.file_id, id, 16);
    r.column = column;
    r.min_value = lo;
    r.max_value = hi;
    r.column_type = type;
    return r;
}

// Groups the filters and appends the conditions of FILE_A on alias "d".
std::string filter_sql(const std::vector<DbFilter>& fs, const std::vector<DbRangeFilter>& rs, SqlBuf* sb,
                       Arena* arena, int32_t* out_groups = nullptr)
{
    // The array lives on the stack and is gone on return, so only the buffer and the group count
    // leave this function.
    SqlFilterGroup groups[SQL_FILTER_GROUPS_CAP];
    int32_t n = sql_group_filters(fs.data(), (int32_t)fs.size(), rs.data(), (int32_t)rs.size(), arena, groups,
                                  SQL_FILTER_GROUPS_CAP);
    if (out_groups) *out_groups = n;
    sql_append_direct_filters_for_file(sb, groups, n, "d", FILE_A_TEXT);
    return sb->buf;
}

}  // namespace

// ---- Texts -----------------------------------------------------------------------------

TEST(SqlGen, FilterGroupsWriteTheirConditionsAndBindEveryValue)
{
    struct Case {
        const char* name;
        std::vector<DbFilter> filters;
        std::vector<DbRangeFilter> ranges;
        // Counts the groups of all data files, not just those written. One filter on FILE_B and
        // one on FILE_A make 2 groups but a single condition.
        int32_t groups;
        // Each condition begins with " AND", so the text can follow an existing WHERE clause; it
        // is empty when nothing applies.
        const char* sql;
        // The values follow the question marks in the text, not the order of the filters. In the
        // first case kind is given first but written last, so its "A" is bound after the three
        // cities.
        std::vector<std::string> params;
    };
    // "No Data" is not bound as a value: it becomes a test for NULL or blank text, joined with OR
    // when real values stand beside it. A second range on a column replaces the first as a whole:
    // after 1 to 2, a range from 3 upward leaves no trace of the upper bound 2.
    const Case cases[] = {
        {"three values of one column and one of another",
         {filter(FILE_A, "kind", "A"), filter(FILE_A, "city", "Paris"), filter(FILE_A, "city", "Lyon"),
          filter(FILE_A, "city", "Nice")},
         {},
         2,
         " AND (lower(trim(CAST(d.\"city\" AS VARCHAR))) IN (lower(trim(?)), lower(trim(?)), lower(trim(?))))"
         " AND (lower(trim(CAST(d.\"kind\" AS VARCHAR))) = lower(trim(?)))",
         {"Paris", "Lyon", "Nice", "A"}},
        {"No Data alone tests for a missing value only",
         {filter(FILE_A, "city", "No Data")},
         {},
         1,
         " AND (d.\"city\" IS NULL OR length(trim(CAST(d.\"city\" AS VARCHAR))) = 0)",
         {}},
        {"No Data beside a value",
         {filter(FILE_A, "city", "No Data"), filter(FILE_A, "city", "Paris")},
         {},
         1,
         " AND (lower(trim(CAST(d.\"city\" AS VARCHAR))) = lower(trim(?)) OR d.\"city\" IS NULL OR "
         "length(trim(CAST(d.\"city\" AS VARCHAR))) = 0)",
         {"Paris"}},
        {"upper bound only, cast to DOUBLE",
         {},
         {range(FILE_A, "price", "", "10", 1)},
         1,
         " AND d.\"price\" <= CAST(? AS DOUBLE)",
         {"10"}},
        {"an empty range is skipped", {}, {range(FILE_A, "price", "", nullptr, 1)}, 0, "", {}},
        {"date bounds and text bounds",
         {},
         {range(FILE_A, "when", "2024-01-01", "2024-12-31", 2), range(FILE_A, "name", "b", "", 0)},
         2,
         " AND d.\"when\" >= CAST(? AS DATE) AND d.\"when\" <= CAST(? AS DATE) AND d.\"name\" >= ?",
         {"2024-01-01", "2024-12-31", "b"}},
        {"a range merges into the values of its column; a later range replaces it",
         {filter(FILE_A, "price", "5")},
         {range(FILE_A, "price", "1", "2", 1), range(FILE_A, "price", "3", "", 1)},
         1,
         " AND (lower(trim(CAST(d.\"price\" AS VARCHAR))) = lower(trim(?))) AND d.\"price\" >= CAST(? AS DOUBLE)",
         {"5", "3"}},
        {"other data files are left out",
         {filter(FILE_B, "city", "Rome"), filter(FILE_A, "city", "Oslo")},
         {range(FILE_B, "city", "a", "b", 0)},
         2,
         " AND (lower(trim(CAST(d.\"city\" AS VARCHAR))) = lower(trim(?)))",
         {"Oslo"}},
        {"a double quote in a column name is doubled",
         {filter(FILE_A, "we\"ird", "x")},
         {},
         1,
         " AND (lower(trim(CAST(d.\"we\"\"ird\" AS VARCHAR))) = lower(trim(?)))",
         {"x"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Arena arena = {};
        auto sb = new_buf();
        // No real count is negative, so a count that was never written could not pass for the
        // expected 0.
        int32_t groups = -1;
        EXPECT_EQ(filter_sql(c.filters, c.ranges, sb.get(), &arena, &groups), c.sql);
        EXPECT_EQ(groups, c.groups);
        EXPECT_EQ(bound_texts(*sb), c.params);
        arena_free(&arena);
    }
}

TEST(SqlGen, GroupsCarryTheLowerCaseIdTextOfTheirDataFile)
{
    Arena arena = {};
    // Both filters name column x, but in different data files, so they must not be merged into one
    // group.
    std::vector<DbFilter> fs = {filter(FILE_B, "x", "1"), filter(FILE_A, "x", "2")};
    SqlFilterGroup groups[SQL_FILTER_GROUPS_CAP];
    ASSERT_EQ(sql_group_filters(fs.data(), 2, nullptr, 0, &arena, groups, SQL_FILTER_GROUPS_CAP), 2);
    EXPECT_STREQ(groups[0].file_id, "11223344-5566-4788-99aa-bbccddeeff00");
    EXPECT_STREQ(groups[1].file_id, FILE_A_TEXT);
    arena_free(&arena);
}

TEST(SqlGen, StateFilterAndRankSubqueryForms)
{
    // The cases below share this filter and change only the count and include_other. Both state
    // ids stay filled in, so a count of 0 shows that the count, not the array, decides how many
    // are used.
    DbStateFilterSpec filter = {};
    filter.active = 1;
    filter.apply_rows = 1;
    filter.apply_cols = 2;
    filter.state_ids[0] = "s1";
    filter.state_ids[1] = "s2";

    struct Case {
        const char* name;
        int32_t count;
        uint8_t include_other;
        // 0 stands for rows and 1 for columns.
        int32_t axis;
        const char* sql;
        std::vector<std::string> params;
    };
    // "Other" means a label to which this user has assigned no state, hence the NOT IN without a
    // state list. With states and other together the user id stands in both subqueries, so "U" is
    // bound twice, before and after the state ids.
    const Case cases[] = {
        {"other only", 0, 1, 0,
         " AND hash(L) NOT IN (SELECT entity_key FROM label_state_assignments WHERE user_id = ? AND entity_type = 'label')",
         {"U"}},
        {"states and other", 2, 1, 1,
         " AND (hash(L) IN (SELECT entity_key FROM label_state_assignments WHERE user_id = ? AND entity_type = 'label' "
         "AND state_id IN (?, ?)) OR hash(L) NOT IN (SELECT entity_key FROM label_state_assignments WHERE user_id = ? "
         "AND entity_type = 'label'))",
         {"U", "s1", "s2", "U"}},
        {"states only", 2, 0, 0,
         " AND hash(L) IN (SELECT entity_key FROM label_state_assignments WHERE user_id = ? AND entity_type = 'label' "
         "AND state_id IN (?, ?))",
         {"U", "s1", "s2"}},
        {"nothing selected", 0, 0, 0, "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        filter.count = c.count;
        filter.include_other = c.include_other;
        auto sb = new_buf();
        sql_append_state_filter(sb.get(), &filter, "L", "U", c.axis);
        EXPECT_STREQ(sb->buf, c.sql);
        EXPECT_EQ(bound_texts(*sb), c.params);
    }

    // Axis rules: rows need apply_rows == 1, columns any non-zero apply_cols.
    filter.count = 2;
    // A value of 2 is enough for columns but not for rows, so with two states selected nothing is
    // written.
    filter.apply_rows = 2;
    auto rows = new_buf();
    sql_append_state_filter(rows.get(), &filter, "L", "U", 0);
    EXPECT_STREQ(rows->buf, "");
    // apply_cols is still 2 and the axis is columns, so the empty text can come only from the
    // filter being inactive.
    filter.active = 0;
    auto inactive = new_buf();
    sql_append_state_filter(inactive.get(), &filter, "L", "U", 1);
    EXPECT_STREQ(inactive->buf, "");

    auto none = new_buf();
    // With no order given there is no CASE to write, and each assigned label gets the same rank,
    // 999.
    sql_append_state_min_subquery(none.get(), "U", nullptr, 0);
    EXPECT_STREQ(none->buf, "(SELECT entity_key, min(999) AS sort_value FROM label_state_assignments WHERE user_id=? "
                            "AND entity_type='label' GROUP BY entity_key)");
    // A state's position in this list is its rank, and a state not listed gets 999. The ids are
    // written as quoted literals with the single quote doubled, so the user id is the one bound
    // value.
    const char* ids[] = {"a", "it's"};
    auto two = new_buf();
    sql_append_state_min_subquery(two.get(), "U", ids, 2);
    EXPECT_STREQ(two->buf, "(SELECT entity_key, min(CASE state_id WHEN 'a' THEN 0 WHEN 'it''s' THEN 1 ELSE 999 END) "
                           "AS sort_value FROM label_state_assignments WHERE user_id=? AND entity_type='label' "
                           "GROUP BY entity_key)");
    EXPECT_EQ(bound_texts(*two), std::vector<std::string>{"U"});
}

TEST(SqlGen, NamesKeysAndLiterals)
{
    // "serve_" has 6 characters and the id 36, so the name needs 43 bytes with its NUL. Hyphens
    // become underscores, since an unquoted name cannot contain them.
    char name[44];
    sql_compose_table_name("serve_", FILE_A_TEXT, name, sizeof name);
    EXPECT_STREQ(name, "serve_a1b2c3d4_0102_4304_8506_0708090a0b0c");

    auto sb = new_buf();
    // A text column needs no cast. The two kinds of quoting meet here: double quotes are doubled
    // in a column name, single quotes in a literal.
    sql_append_resolved_key(sb.get(), "r", "Key \"1\"", SQL_COLUMN_TEXT);
    sql_append(sb.get(), " ");
    sql_append_quoted_str(sb.get(), "O'Brien");
    EXPECT_STREQ(sb->buf, "lower(trim(r.\"Key \"\"1\"\"\")) 'O''Brien'");
    // A key that may not be text is read as text first: DuckDB has no trim() of numbers.
    for (int32_t type : {(int32_t)SQL_COLUMN_NUMBER, (int32_t)SQL_COLUMN_DATE, (int32_t)SQL_COLUMN_TYPE_UNKNOWN}) {
        auto typed = new_buf();
        sql_append_resolved_key(typed.get(), "a", "k", type);
        EXPECT_STREQ(typed->buf, "lower(trim(CAST(a.\"k\" AS VARCHAR)))") << type;
    }

    // Literals of any length that fits are written whole (the escaping works in chunks).
    std::string long_text;
    // Every seventh character is a quote, 100 of the 700, so the escaped literal has 800
    // characters and its two outer quotes. Spread like this, the doubled quotes fall at many
    // different places in the chunks.
    for (int i = 0; i < 700; i++) long_text += (i % 7 == 0) ? '\'' : 'x';
    auto lit = new_buf();
    sql_append_quoted_str(lit.get(), long_text.c_str());
    std::string want = "'";
    for (char ch : long_text) want += ch == '\'' ? std::string("''") : std::string(1, ch);
    want += "'";
    EXPECT_EQ(std::string(lit->buf), want);

    // The identifier limit: 508 escaped characters.
    EXPECT_TRUE(sql_quoted_ident_fits(std::string(508, 'a').c_str()));
    EXPECT_FALSE(sql_quoted_ident_fits(std::string(509, 'a').c_str()));
    // The limit applies after escaping: 255 double quotes become 510 characters and no longer fit,
    // although the name itself is short.
    EXPECT_FALSE(sql_quoted_ident_fits(std::string(255, '"').c_str()));
    auto ident = new_buf();
    sql_append_quoted_ident(ident.get(), std::string(508, 'a').c_str());
    // 508 characters and the two enclosing quotes.
    EXPECT_EQ(ident->len, 510);
}

TEST(SqlGenDeathTest, CapacitiesAndPreconditionsStopTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto full = new_buf();
    // One character over the limit ends the process here, while sql_quoted_ident_fits answers the
    // same question with false. A name that may be too long has to be tested with it first.
    EXPECT_DEATH(sql_append_quoted_ident(full.get(), std::string(509, 'a').c_str()),
                 "sql_append_quoted_ident: column name too long");
    EXPECT_DEATH(sql_append(nullptr, "x"), "sql_append: sb is NULL");
}

// A statement too large for its buffer, or with too many parameters, comes from user data:
// the buffer keeps what fitted, ignores every later append and is marked, not fatal.
TEST(SqlGen, OverflowIsStickyAndStopsNothing)
{
    auto sb = new_buf();
    SqlParamValue v = {};
    // Exactly SQL_MAX_PARAMS pushes are accepted without a mark; the next one sets the mark and
    // leaves the count as it was.
    for (int i = 0; i < SQL_MAX_PARAMS; i++) push_param(sb.get(), SQL_PARAM_NULL, v);
    EXPECT_EQ(sb->overflow, 0);
    push_param(sb.get(), SQL_PARAM_NULL, v);
    EXPECT_EQ(sb->overflow, 1);
    EXPECT_EQ(sb->param_count, SQL_MAX_PARAMS);

    auto full = new_buf();
    std::string text(SQL_INLINE_CAP, 'x');  // would leave no room for the NUL
    // Two characters fewer than the capacity, so one more character and the NUL would still fit.
    sql_append(full.get(), text.substr(2).c_str());  // 8,190 bytes fit
    EXPECT_EQ(full->overflow, 0);
    // Two more characters would take the place of the NUL. The append is refused as a whole: not
    // even the "a", which had room, is kept.
    sql_appendf(full.get(), "%s", "ab");
    EXPECT_EQ(full->overflow, 1);
    EXPECT_EQ(full->len, SQL_INLINE_CAP - 2);
    sql_append(full.get(), "");  // nothing more is taken, even what would fit
    // A single character would fit. It is refused because the mark is already set; otherwise the
    // text could go on with a piece missing in the middle.
    sql_append(full.get(), "y");
    EXPECT_EQ(full->len, SQL_INLINE_CAP - 2);
    // The text is still terminated after the refused appends, so it can be printed or compared.
    EXPECT_EQ(full->buf[full->len], 0);

    auto big = new_buf();
    // The first append is already too long, so the buffer stays empty but is marked.
    sql_append(big.get(), text.c_str());
    EXPECT_EQ(big->overflow, 1);
    EXPECT_EQ(big->len, 0);
}

TEST(SqlGen, TableNamesAreMadeOnlyFromIdText)
{
    // Ids reach table names from peers and stored rows; the name is unquoted SQL.
    struct Case { const char* name; const char* id; size_t cap; const char* want; };
    // Hex letters keep their case and hyphens turn into underscores. An empty want stands for a
    // refused id.
    const Case cases[] = {
        {"an id", FILE_A_TEXT, 44, "d_a1b2c3d4_0102_4304_8506_0708090a0b0c"},
        {"upper-case hex", "AB-cd", 44, "d_AB_cd"},
        {"statement in an id", "x; DROP TABLE t; --", 44, ""},
        {"quote", "ab\"cd", 44, ""},
        {"empty", "", 44, ""},
        {"longer than the buffer", FILE_A_TEXT, 8, ""},
        // A peer's id fills the name buffer exactly ("d_", five characters, the NUL), or
        // by one more than that.
        {"exactly at the bound", "abc-e", 8, "d_abc_e"},
        {"one past the bound", "abc-ef", 8, ""},
        {"a 37-character id at the bound of d_ names", "0123456789abcdef0123456789abcdef01234", 40,
         "d_0123456789abcdef0123456789abcdef01234"},
        {"a 38-character id past it", "0123456789abcdef0123456789abcdef012345", 40, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The old content makes a refusal visible: the buffer has to be emptied, so a caller that
        // ignores the result cannot go on with a stale name.
        char out[64] = "unchanged";
        EXPECT_EQ(sql_compose_table_name("d_", c.id, out, (int32_t)c.cap), c.want[0] != 0);
        EXPECT_STREQ(out, c.want);
    }
}

// ---- On DuckDB ---------------------------------------------------------------------------

namespace {

// Supplies table d_t, whose five rows are chosen so that each condition splits them: two spellings
// of Paris, a row of NULLs, a blank city, and prices and dates on both sides of the bounds. The
// tests read it under the alias d, the one filter_sql writes.
class SqlGenOnDuckDb : public DbTest {
protected:
    void SetUp() override
    {
        DbTest::SetUp();
        run("CREATE TABLE d_t (row_number UBIGINT, city VARCHAR, price DOUBLE, \"when\" DATE, \"we\"\"ird\" VARCHAR);"
            "INSERT INTO d_t VALUES (1, 'Paris', 5, '2024-03-01', 'x'), (2, ' paris ', 12, '2024-07-01', 'y'),"
            " (3, NULL, NULL, NULL, NULL), (4, '  ', 7.5, '2025-01-01', 'x'), (5, 'Lyon', 10, '2023-12-31', 'z');");
    }
    // A failed assertion leaves only this function, so the calling test goes on after the failure
    // has been recorded.
    void run(const char* sql)
    {
        duckdb_result r;
        ASSERT_EQ(duckdb_query(db_duckdb_conn(db_), sql, &r), DuckDBSuccess) << duckdb_result_error(&r);
        duckdb_destroy_result(&r);
    }

    // row_numbers of d_t that pass the conditions appended after "WHERE true".
    std::vector<int64_t> rows_where(SqlBuf* sb)
    {
        std::vector<int64_t> out;
        duckdb_result r;
        // A failed query is reported with its text and gives an empty list, so the caller's
        // comparison can still run.
        if (duckdb_exec_query(db_, sb, &r) != 0) {
            ADD_FAILURE() << "query failed: " << sb->buf;
            return out;
        }
        for (idx_t i = 0; i < duckdb_row_count(&r); i++) out.push_back(duckdb_value_int64(&r, 0, i));
        duckdb_destroy_result(&r);
        return out;
    }
};

// "WHERE true" lets each appended condition begin with " AND", and with no condition the statement
// is still complete.
std::string where_prefix = "SELECT row_number FROM d_t d WHERE true";

}  // namespace

TEST_F(SqlGenOnDuckDb, FiltersSelectTheRowsTheyDescribe)
{
    struct Case {
        const char* name;
        std::vector<DbFilter> filters;
        std::vector<DbRangeFilter> ranges;
        std::vector<int64_t> rows;
    };
    // Prices 7.5 and 10 lie between 7 and 10, while as text "10" would sort before "7" and the
    // range would match nothing. Values are compared as text even on a number column, so price 5
    // is asked for as "5.0", the way DuckDB writes that DOUBLE. In the case with both, 12.0
    // matches a value but fails the bound of 6, which leaves row 1.
    const Case cases[] = {
        {"values ignore case and blanks", {filter(FILE_A, "city", "PARIS")}, {}, {1, 2}},
        {"No Data is NULL or blank", {filter(FILE_A, "city", "No Data")}, {}, {3, 4}},
        {"value or No Data", {filter(FILE_A, "city", "lyon"), filter(FILE_A, "city", "No Data")}, {}, {3, 4, 5}},
        {"number range is numeric, not textual", {}, {range(FILE_A, "price", "7", "10", 1)}, {4, 5}},
        {"date range", {}, {range(FILE_A, "when", "2024-01-01", "2024-12-31", 2)}, {1, 2}},
        {"value and range on one column",
         {filter(FILE_A, "price", "5.0"), filter(FILE_A, "price", "12.0")},
         {range(FILE_A, "price", "", "6", 1)},
         {1}},
        {"quoted column name", {filter(FILE_A, "we\"ird", "X")}, {}, {1, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Arena arena = {};
        auto sb = new_buf();
        sql_append(sb.get(), where_prefix.c_str());
        filter_sql(c.filters, c.ranges, sb.get(), &arena);
        // Without an order DuckDB may return the rows in any sequence, and the comparison below
        // depends on it.
        sql_append(sb.get(), " ORDER BY row_number");
        EXPECT_EQ(rows_where(sb.get()), c.rows);
        arena_free(&arena);
    }
}

TEST_F(SqlGenOnDuckDb, OwnershipRangesAndKeyTablesRestrictTheRows)
{
    DbOwnershipSpec own = {};
    own.enabled = 1;
    // Indices count from 0 and include both ends, while row_number counts from 1: {0, 0} becomes 1
    // to 1 and {4, 4} becomes 5 to 5.
    own.index_ranges[0] = {0, 0};
    own.index_ranges[1] = {4, 4};
    own.index_ranges_count = 2;

    auto ranges_only = new_buf();
    // No key expression is needed as long as the specification holds no hashes.
    EXPECT_TRUE(sql_append_ownership_cond(ranges_only.get(), &own, nullptr));
    EXPECT_STREQ(ranges_only->buf, " AND ((row_number BETWEEN 1 AND 1) OR (row_number BETWEEN 5 AND 5))");

    int64_t indices[] = {1};
    uint64_t hashes[2];
    {
        duckdb_result r;
        // The hashes come from DuckDB itself, so they equal what hash(d.city) gives later. Row 3
        // has a NULL city and row 4 a blank one, so the hash of a NULL must be matched as well.
        ASSERT_EQ(duckdb_query(db_duckdb_conn(db_), "SELECT hash(city) FROM d_t WHERE row_number = 3", &r), DuckDBSuccess);
        hashes[0] = duckdb_value_uint64(&r, 0, 0);
        duckdb_destroy_result(&r);
        ASSERT_EQ(duckdb_query(db_duckdb_conn(db_), "SELECT hash(city) FROM d_t WHERE row_number = 4", &r), DuckDBSuccess);
        hashes[1] = duckdb_value_uint64(&r, 0, 0);
        duckdb_destroy_result(&r);
    }
    // The second range stays in the array but is no longer counted, so row 5 drops out.
    own.index_ranges_count = 1;
    own.individual_indices = indices;
    own.individual_indices_count = 1;
    own.explicit_hashes = hashes;
    own.explicit_hashes_count = 2;
    auto sb = new_buf();
    sql_append(sb.get(), where_prefix.c_str());
    EXPECT_TRUE(sql_append_ownership_cond(sb.get(), &own, "d.city"));
    EXPECT_EQ(std::string(sb->buf + where_prefix.size()),
              " AND ((row_number BETWEEN 1 AND 1) OR row_number IN (SELECT i FROM _own_idx_0) OR "
              "hash(d.city) IN (SELECT h FROM _own_hash_1))");
    // The counter numbers the key tables within one buffer, here 0 for the indices and 1 for the
    // hashes, so their names differ.
    EXPECT_EQ(sb->temp_seq, 2);
    sql_append(sb.get(), " ORDER BY row_number");
    // Each part contributes its own rows: the range gives row 1, index 1 gives row 2, and the two
    // hashes give rows 3 and 4.
    EXPECT_EQ(rows_where(sb.get()), (std::vector<int64_t>{1, 2, 3, 4}));

    // The copy still has its ranges and keys and is merely switched off. Like an enabled but empty
    // specification, or none at all, it appends nothing and returns false, so the rows are not
    // restricted.
    DbOwnershipSpec off = own;
    off.enabled = 0;
    DbOwnershipSpec empty = {};
    empty.enabled = 1;
    auto nothing = new_buf();
    EXPECT_FALSE(sql_append_ownership_cond(nothing.get(), &off, "x"));
    EXPECT_FALSE(sql_append_ownership_cond(nothing.get(), &empty, "x"));
    EXPECT_FALSE(sql_append_ownership_cond(nothing.get(), nullptr, "x"));
    EXPECT_STREQ(nothing->buf, "");
}

TEST_F(SqlGenOnDuckDb, StateFilterAndRankRunAgainstTheAssignments)
{
    // For user u, Paris is red and Lyon has both states. Nice is assigned by user v alone and Oslo
    // by nobody, so for u both count as having no state.
    run("CREATE TABLE labels AS SELECT * FROM (VALUES ('Paris'), ('Lyon'), ('Nice'), ('Oslo')) v(name);"
        "INSERT INTO label_state_assignments (user_id, entity_type, entity_key, state_id) VALUES "
        "('u', 'label', hash('Paris'), 'red'), ('u', 'label', hash('Lyon'), 'it''s'),"
        "('u', 'label', hash('Lyon'), 'red'), ('v', 'label', hash('Nice'), 'red');");
    DbStateFilterSpec filter = {};
    filter.active = 1;
    filter.apply_rows = 1;
    // The quote needs no doubling here because the id is bound as a parameter.
    filter.state_ids[0] = "it's";
    filter.count = 1;
    filter.include_other = 1;

    auto sb = new_buf();
    sql_append(sb.get(), "SELECT name FROM labels l WHERE true");
    sql_append_state_filter(sb.get(), &filter, "l.name", "u", 0);
    sql_append(sb.get(), " ORDER BY name");
    duckdb_result r;
    ASSERT_EQ(duckdb_exec_query(db_, sb.get(), &r), 0);
    std::vector<std::string> names;
    for (idx_t i = 0; i < duckdb_row_count(&r); i++) {
        char* v = duckdb_value_varchar(&r, 0, i);
        names.push_back(v);
        duckdb_free(v);
    }
    duckdb_destroy_result(&r);
    // Lyon has the selected state, and Nice and Oslo come in through "other". Paris has only a
    // state that was not selected, so it stays out.
    EXPECT_EQ(names, (std::vector<std::string>{"Lyon", "Nice", "Oslo"}));

    // Red ranks 0 and "it's" ranks 1. Lyon has both, and min keeps the better rank, 0.
    const char* order[] = {"red", "it's"};
    auto rank = new_buf();
    sql_append(rank.get(), "SELECT l.name, s.sort_value FROM labels l JOIN ");
    sql_append_state_min_subquery(rank.get(), "u", order, 2);
    sql_append(rank.get(), " s ON s.entity_key = hash(l.name) ORDER BY l.name");
    ASSERT_EQ(duckdb_exec_query(db_, rank.get(), &r), 0);
    // The join drops labels without an assignment by u, so Nice and Oslo have no row here.
    ASSERT_EQ(duckdb_row_count(&r), 2u);
    EXPECT_EQ(duckdb_value_int64(&r, 1, 0), 0);  // Lyon: red is listed first
    EXPECT_EQ(duckdb_value_int64(&r, 1, 1), 0);  // Paris
    duckdb_destroy_result(&r);
}
