// ctest-labels: ingest storage storagefix storagespeed datasurvival ingestfix durable
#include "storage/db_query_assets.h"
#include "storage/db_query_assets_testing.h"

#include "core/qel_crypto.h"
#include "storage/db.h"
#include "storage/qel_db_sqlgen.h"
#include "support/db_fixture.h"

#include <gtest/gtest.h>
#include <ctype.h>
#include <stdlib.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Rows = std::vector<std::vector<std::string>>;

// The length is passed on explicitly because the bytes may hold NULs, as the UTF-16 and binary
// cases do; building from the pointer alone would stop at the first one.
std::string bytes_of(const uint8_t* p, uint64_t n) { return std::string((const char*)p, (size_t)n); }

// csv_ensure_utf8 on a copy of `in`; `moved` tells whether the result lives elsewhere.
std::string ensure_utf8(const std::string& in, bool* moved = nullptr)
{
    // A converted text may live in this arena, so the result is copied into `out` before
    // arena_free(). Returning a view of `data` instead would leave the caller with freed memory.
    Arena arena = {};
    std::vector<uint8_t> buf(in.begin(), in.end());
    uint8_t* data = buf.data();
    uint64_t size = buf.size();
    EXPECT_EQ(csv_ensure_utf8(&data, &size, &arena), 0);
    // Comparing pointers tells an in-place result from a new allocation. The size would not do:
    // dropping a three-byte mark changes the size, yet the text stays in the caller's buffer.
    if (moved) *moved = data != buf.data();
    std::string out = bytes_of(data, size);
    arena_free(&arena);
    return out;
}

std::vector<std::string> header_of(const std::string& text, int* rc)
{
    // The names and the array that holds them come from this arena, so they are copied into `out`
    // before it is freed. `count` starts at 0, so a refused header gives an empty vector as long
    // as the parser leaves the count alone.
    Arena arena = {};
    char** names = nullptr;
    uint64_t count = 0;
    *rc = csv_read_header((const uint8_t*)text.data(), text.size(), &arena, &names, &count);
    std::vector<std::string> out;
    for (uint64_t i = 0; i < count; i++) out.push_back(names[i]);
    arena_free(&arena);
    return out;
}

}  // namespace

// ---- CSV bytes -----------------------------------------------------------------------------

TEST(CsvEnsureUtf8, DropsTheMarkKeepsUtf8AndConvertsEverythingElseAsWindows1252)
{
    // Starts as true so that the first EXPECT_FALSE proves the helper wrote it. For the marked
    // text a false value also means that the remaining bytes begin at the start of the same
    // buffer, rather than three bytes further on.
    bool moved = true;
    EXPECT_EQ(ensure_utf8("\xEF\xBB\xBFname,\xC3\xA9", &moved), "name,\xC3\xA9");
    EXPECT_FALSE(moved);
    EXPECT_EQ(ensure_utf8("caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", &moved), "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80");
    EXPECT_FALSE(moved);
    EXPECT_EQ(ensure_utf8("", &moved), "");

    // One bad byte makes the whole buffer Windows-1252, the valid-looking parts included.
    EXPECT_EQ(ensure_utf8("a\xE9z\x80y\x81\xC3\xA9", &moved),
              "a\xC3\xA9z\xE2\x82\xACy\xC2\x81\xC3\x83\xC2\xA9");
    // The E9 is followed by z, which is no continuation byte, so the text fails as UTF-8. Then 80
    // becomes the euro sign (E2 82 AC), 81 has no character and becomes U+0081 (C2 81), and the
    // final C3 A9, a valid pair on its own, becomes two characters, C3 83 and C2 A9.
    EXPECT_TRUE(moved);
    struct Case { const char* name; std::string in, out; };
    // The expected bytes are the UTF-8 form of each Windows-1252 character. For the cut sequence
    // E2 82, E2 is U+00E2 (C3 A2) and 82 is the low quote U+201A (E2 80 9A), so two input bytes
    // grow to five.
    const Case cases[] = {
        {"a mark cut short is no mark", "\xEF\xBB", "\xC3\xAF\xC2\xBB"},
        {"a sequence cut by the end", "ab\xE2\x82", "ab\xC3\xA2\xE2\x80\x9A"},
        {"a lead byte C0 is never valid", "\xC0\x80", "\xC3\x80\xE2\x82\xAC"},
        {"smart quotes and the dash", "\x93q\x94\x96", "\xE2\x80\x9Cq\xE2\x80\x9D\xE2\x80\x93"},
        {"unassigned bytes keep their value", "\x8D\x8F\x90\x9D", "\xC2\x8D\xC2\x8F\xC2\x90\xC2\x9D"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ensure_utf8(c.in), c.out);
    }
}

TEST(CsvReadHeader, ReadsTheFirstRecordWithQuotes)
{
    struct Case {
        const char* name;
        std::string text;
        int rc;
        std::vector<std::string> names;
    };
    // Quotes have a meaning only at the start of a field: `"ab"cd` closes after ab and keeps
    // reading, giving abcd, while the quote in `a"b` is an ordinary byte. A lone comma is a header
    // of two empty names, so refusing nameless columns is left to the ingest, which reports them
    // by number.
    const Case cases[] = {
        {"plain, quoted comma, doubled quote", "a,\"b,c\",\"d\"\"e\"\n1,2,3\n", 0, {"a", "b,c", "d\"e"}},
        {"bytes after a closing quote join the field", "\"ab\"cd,x", 0, {"abcd", "x"}},
        {"a single comma", ",", 0, {"", ""}},
        {"line breaks inside quotes", "\"one\r\ntwo\",z\r\nrest", 0, {"one\r\ntwo", "z"}},
        {"a quote inside a field is a byte", "a\"b,c\r\n", 0, {"a\"b", "c"}},
        {"the end of the data ends the header", "x,y", 0, {"x", "y"}},
        {"a leading line break is no header", "\nx,y\n", -1, {}},
        {"empty data", "", -1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // 99 is no code the parser is expected to return, so a call that left rc unset would show
        // up. The names are compared first because that call is what fills rc.
        int rc = 99;
        EXPECT_EQ(header_of(c.text, &rc), c.names);
        EXPECT_EQ(rc, c.rc);
    }
}

TEST(IngestErrorFormat, EveryKindHasItsText)
{
    IngestError e = {};
    char buf[512];
    // No report at all and a kind the formatter does not know (77 below) share the same general
    // text, so a caller can print whatever it has without checking it first.
    db_ingest_error_format(nullptr, buf, sizeof buf);
    EXPECT_STREQ(buf, "Upload failed. Please try again.");
    e.kind = INGEST_ERR_TOO_MANY_COLUMNS;
    e.actual = 513;
    e.limit = 512;
    db_ingest_error_format(&e, buf, sizeof buf);
    EXPECT_STREQ(buf, "The header has 513 columns but the maximum supported is 512. Remove or merge columns and try again.");
    // The struct is cleared between kinds so that numbers or text left from the previous case
    // cannot slip into the next message.
    e = {};
    e.kind = INGEST_ERR_BAD_DATE;
    strcpy(e.column, "When");
    strcpy(e.value, "2024-13-01");
    e.row = 4;
    db_ingest_error_format(&e, buf, sizeof buf);
    EXPECT_STREQ(buf, "Column \"When\" row 4: \"2024-13-01\" is not a valid ISO 8601 date (expected YYYY-MM-DD). "
                      "Fix the cell or change the column type to TEXT, then try again.");
    e = {};
    // Only the kind is set here: an empty column, an empty value and row 0 are still formatted
    // into a whole sentence.
    e.kind = INGEST_ERR_NOT_STORABLE;
    db_ingest_error_format(&e, buf, sizeof buf);
    EXPECT_STREQ(buf, "Column \"\" row 0: value \"\" could not be stored. Check that the cell matches the column "
                      "type, or change the column type to TEXT, then try again.");
    e.kind = INGEST_ERR_HEADER;
    // Ten bytes hold nine characters and the NUL, so the message is cut to "The first". With a
    // size of 1, below, only the NUL fits and the result is the empty string.
    db_ingest_error_format(&e, buf, 10);
    EXPECT_STREQ(buf, "The first");
    e.kind = INGEST_ERR_INTERNAL;
    db_ingest_error_format(&e, buf, 1);
    EXPECT_STREQ(buf, "");
    e.kind = 77;
    db_ingest_error_format(&e, buf, sizeof buf);
    EXPECT_STREQ(buf, "Upload failed. Please try again.");
}

// ---- On the databases ------------------------------------------------------------------------

namespace {

// Registration is also tried with this id in capitals, and the row is then looked up in this
// lower-case form, so the letters here have to stay lower case.
const char* const USER = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f0";

// Fixture for the tests that need databases. id_ names the dataset that ingest(), table(), data(),
// columns() and tables_exist() all work on, so a test moves on to an untouched dataset by putting
// a new id into id_. Whatever tables an older id had stay in the database until the test ends.
class Ingest : public DbTest {
protected:
    void SetUp() override
    {
        DbTest::SetUp();
        qel_uuid_v4(id_);
    }
    // The arena goes before the base class ends its part, the reverse of the order in SetUp().
    // Until then everything allocated from arena_ during the test stays valid, such as header
    // names and id texts.
    void TearDown() override
    {
        arena_free(&arena_);
        DbTest::TearDown();
    }

    std::string write(const std::string& name, const std::string& contents)
    {
        std::string path = dir_.file(name);
        write_file(path, contents);
        return path;
    }

    // The row count and the report are cleared first, so a test that ingests several times reads
    // the result of its last call only. Without a schema every stored column is text.
    int ingest(const std::string& path, const DatasetSchema* schema = nullptr)
    {
        rows_ = 0;
        err_ = {};
        return ingest_csv_path(db_, db_duckdb_conn(db_), &arena_, id_, USER, path.c_str(), schema, &rows_, &err_);
    }
    // The file is in.csv on every call, so a second call overwrites the first file. Tests that
    // need a file of its own name, or two files side by side, use write() and ingest().
    int ingest_text(const std::string& contents, const DatasetSchema* schema = nullptr)
    {
        return ingest(write("in.csv", contents), schema);
    }

    // The prefix picks the object: "d_" is the table that holds the rows and "serve_" is the view
    // over it. Both names are derived from id_, so they change as soon as id_ does.
    std::string table(const char* prefix) const
    {
        char name[64];
        sql_compose_table_name(prefix, id_, name, sizeof name);
        return name;
    }

    // Every row of a query as text; NULL reads "<null>".
    Rows query(const std::string& sql) const
    {
        // A failed duckdb_query still fills the result, and the error text lives inside it. That
        // is why the message is read before duckdb_destroy_result() and why the result is
        // destroyed on the failure path too.
        duckdb_result r;
        Rows out;
        if (duckdb_query(db_duckdb_conn(db_), sql.c_str(), &r) == DuckDBError) {
            ADD_FAILURE() << duckdb_result_error(&r) << "\n" << sql;
            duckdb_destroy_result(&r);
            return out;
        }
        for (idx_t i = 0; i < duckdb_row_count(&r); i++) {
            std::vector<std::string> row;
            for (idx_t c = 0; c < duckdb_column_count(&r); c++) {
                // DuckDB allocates a string for each cell and gives a null pointer for SQL NULL,
                // so the text is copied into the row and the original released with duckdb_free().
                // A cell that really held "<null>" would look the same as a NULL.
                char* v = duckdb_value_varchar(&r, c, i);
                row.push_back(v ? v : "<null>");
                duckdb_free(v);
            }
            out.push_back(row);
        }
        duckdb_destroy_result(&r);
        return out;
    }
    // Reads through the serve view, so each comparison also shows that the view exists and passes
    // the rows on. The ORDER BY is needed: the database runs with insertion order off, and a plain
    // SELECT may return rows in another order.
    Rows data() const { return query("SELECT * FROM " + table("serve_") + " ORDER BY row_number"); }
    // Column name and type of the dataset table, row_number first.
    Rows columns() const
    {
        // The result has one row more than the stored data columns because row_number is listed
        // first. A file that stores 64 columns therefore gives 65.
        return query("SELECT column_name, data_type FROM information_schema.columns WHERE table_name = '" +
                     table("d_") + "' ORDER BY ordinal_position");
    }
    // True when either the table or the view is there, so an EXPECT_FALSE on it shows that both
    // are gone.
    bool tables_exist() const
    {
        return !query("SELECT 1 FROM information_schema.tables WHERE table_name IN ('" + table("d_") + "', '" +
                      table("serve_") + "')")
                    .empty();
    }
    // Returns -1 when the statement yields no row, including when it could not be prepared, so a
    // broken query cannot be taken for a count of 0.
    int64_t sqlite_count(const char* sql) const
    {
        sqlite3_stmt* st = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db_->sqlite, sql, -1, &st, nullptr), SQLITE_OK);
        int64_t n = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
        sqlite3_finalize(st);
        return n;
    }
    // rfind with position 0 can match only at the start of the name, which makes it a prefix test.
    // Only the data directory itself is searched, not its subfolders.
    std::vector<std::string> spool_files() const
    {
        std::vector<std::string> out;
        for (auto& e : std::filesystem::directory_iterator(dir_.path()))
            if (e.path().filename().string().rfind(".ingest-", 0) == 0) out.push_back(e.path().string());
        return out;
    }

    Arena arena_ = {};
    // 36 characters of id text and the closing NUL.
    char id_[37];
    uint64_t rows_ = 0;
    IngestError err_ = {};
};

// Builds a schema from name and type pairs; a name too long for its slot is cut by snprintf. The
// number of pairs is not checked against the arrays, so a caller has to stay within what the
// schema can hold.
DatasetSchema schema_of(std::vector<std::pair<std::string, int>> cols)
{
    DatasetSchema s = {};
    for (auto& c : cols) {
        snprintf(s.names[s.count], sizeof s.names[0], "%s", c.first.c_str());
        s.types[s.count++] = c.second;
    }
    return s;
}

}  // namespace

TEST_F(Ingest, Utf8WithAByteOrderMarkKeepsTheMarkOutOfTheFirstName)
{
    // Only qty is registered. The column name is absent from the schema and comes out as VARCHAR,
    // so a schema may list fewer columns than the file has. The empty qty cell of row 2 is stored
    // as NULL, not as 0.
    DatasetSchema schema = schema_of({{"qty", DATASET_COL_NUMBER}});
    uint64_t gen = db_->dataset_generation;
    ASSERT_EQ(ingest_text("\xEF\xBB\xBFname,qty\r\nA,1\r\nB,\r\n", &schema), 0);
    EXPECT_EQ(rows_, 2u);
    EXPECT_EQ(columns(), (Rows{{"row_number", "UBIGINT"}, {"name", "VARCHAR"}, {"qty", "DOUBLE"}}));
    EXPECT_EQ(data(), (Rows{{"1", "A", "1.0"}, {"2", "B", "<null>"}}));
    EXPECT_EQ(db_->dataset_generation, gen + 2);  // the table and view, then the ingest
}

TEST_F(Ingest, Windows1252IsConvertedBeforeTheHeaderIsReadAndTheNumbersCleaned)
{
    // The schema spells the column in UTF-8 while the file holds the single byte E9. The two match
    // only if the file is converted before its header is compared with the schema.
    DatasetSchema schema = schema_of({{"Pr\xC3\xA9x", DATASET_COL_NUMBER}});
    // Byte 80 must already be a euro sign when the number is cleaned: "\x80 5" becomes the sign, a
    // space and 5, and is stored as 5.0. The literal is split before "3" because a hex escape
    // would otherwise take the digit as part of itself.
    ASSERT_EQ(ingest_text("item,Pr\xE9x\n\x80uro,\x80 5\nCaf\xE9,\xA3" "3\n", &schema), 0);
    EXPECT_EQ(columns(), (Rows{{"row_number", "UBIGINT"}, {"item", "VARCHAR"}, {"Pr\xC3\xA9x", "DOUBLE"}}));
    EXPECT_EQ(data(), (Rows{{"1", "\xE2\x82\xAC" "uro", "5.0"}, {"2", "Caf\xC3\xA9", "3.0"}}));
    EXPECT_TRUE(spool_files().empty());
}

TEST_F(Ingest, TheEncodingIsJudgedOnTheWholeFileNotOnItsFirstKilobytes)
{
    // Characters cut by the edge of the first 64 KiB and of the 1 MiB reads after it are still
    // UTF-8; one Windows-1252 byte far past the header makes the whole file Windows-1252.
    auto padded_to = [](std::string s, size_t at) {  // lines of x up to byte at - 1
        // Stops when the text is at - 1 bytes long, so the next character starts on the last byte
        // before the edge. With at = 65536 the euro sign's first byte lands at 65535 and its other
        // two at 65536 and 65537, on the far side. A last line shorter than 61 bytes closes the
        // gap exactly.
        while (s.size() < at - 1) {
            size_t room = at - 1 - s.size();
            s += std::string(room > 61 ? 60 : room - 1, 'x') + "\n";
        }
        return s;
    };
    std::string utf8 = padded_to("v\n", 65536) + "\xE2\x82\xAC\n";
    utf8 = padded_to(utf8, 65536 + (1 << 20)) + "\xE2\x82\xAC\n";
    ASSERT_EQ(ingest_text(utf8), 0);
    // No ORDER BY is needed here because the two expected rows are equal.
    EXPECT_EQ(query("SELECT v FROM " + table("d_") + " WHERE v LIKE '%\xE2\x82\xAC%'"),
              (Rows{{"\xE2\x82\xAC"}, {"\xE2\x82\xAC"}}));

    qel_uuid_v4(id_);
    // The accented byte lies about 200,000 bytes in, past the first 64 KiB, so a decision made on
    // the first block alone would have taken the file for UTF-8.
    std::string cp1252 = padded_to("v\n", 200000) + "Caf\xE9\n";
    ASSERT_EQ(ingest_text(cp1252), 0);
    EXPECT_EQ(query("SELECT v FROM " + table("d_") + " WHERE v LIKE 'Caf%'"), (Rows{{"Caf\xC3\xA9"}}));
    EXPECT_TRUE(spool_files().empty());
}

TEST_F(Ingest, QuotedHeadersAndFieldsReadAsTheHeaderParserReadThem)
{
    // Two rules are checked at once: the doubled quote in "q""" is stored as one, and the missing
    // third cell of record 2 becomes NULL while the cells after it keep their columns.
    ASSERT_EQ(ingest_text("a,\"b,c\",\"d\"\"e\",\"two\nlines\"\n1,\"x\ny\",\"q\"\"\",4\n5,6,,8\n"), 0);
    EXPECT_EQ(columns(), (Rows{{"row_number", "UBIGINT"}, {"a", "VARCHAR"}, {"b,c", "VARCHAR"}, {"d\"e", "VARCHAR"},
                               {"two\nlines", "VARCHAR"}}));
    EXPECT_EQ(data(), (Rows{{"1", "1", "x\ny", "q\"", "4"}, {"2", "5", "6", "<null>", "8"}}));
}

TEST_F(Ingest, TheReaderIsToldTheDialectSoItCannotGuessAnother)
{
    // Left to itself the CSV sniffer reads ';' as the delimiter here, and '#' lines as comments.
    ASSERT_EQ(ingest_text("a\n1;2\n3;4\n#5;6\n"), 0);
    // The expected rows hold both points: "1;2" remains one cell, and the line starting with # is
    // row 3 of the data.
    EXPECT_EQ(data(), (Rows{{"1", "1;2"}, {"2", "3;4"}, {"3", "#5;6"}}));
}

TEST_F(Ingest, NumberCellsDropCurrencySignsSeparatorsAndSpaces)
{
    DatasetSchema schema = schema_of({{"n", DATASET_COL_NUMBER}});
    // A number cell that still does not parse after cleaning is stored as NULL and the ingest goes
    // on: 12% and abc end up like the empty cell. Dates differ, since one bad date fails the whole
    // file. "\xC2\xA3" "1 000" loses its sign and its inner space and gives 1000.
    ASSERT_EQ(ingest_text("k,n\n1,\"$1,234.50\"\n2,\xE2\x82\xAC 12\n3,\xC2\xA5" "3\n4,\n5,12%\n6,abc\n7,-5\n8,\xC2\xA3" "1 000\n",
                          &schema),
              0);
    EXPECT_EQ(query("SELECT n FROM " + table("d_") + " ORDER BY row_number"),
              (Rows{{"1234.5"}, {"12.0"}, {"3.0"}, {"<null>"}, {"<null>"}, {"<null>"}, {"-5.0"}, {"1000.0"}}));
}

TEST_F(Ingest, DatesAreReadAsYearMonthDay)
{
    // `when` is a reserved word in SQL, so the test also covers the quoting of column names; the
    // query below has to quote it as well.
    DatasetSchema schema = schema_of({{"when", DATASET_COL_DATE}});
    ASSERT_EQ(ingest_text("when,x\n2024-02-29,a\n,b\n", &schema), 0);
    EXPECT_EQ(query("SELECT \"when\" FROM " + table("d_") + " ORDER BY row_number"), (Rows{{"2024-02-29"}, {"<null>"}}));
}

TEST_F(Ingest, ABadDateFailsWithTheDateTextAndLeavesNothingBehind)
{
    DatasetSchema schema = schema_of({{"When", DATASET_COL_DATE}});
    testing::internal::CaptureStderr();
    // The three good rows come first, so the failure happens with valid records already read. The
    // tables_exist() check at the end shows that those rows did not stay behind in a table.
    int rc = ingest_text("When,x\n2024-01-01,a\n2024-01-02,b\n2024-01-03,c\n2024-13-01,d\n", &schema);
    std::string log = testing::internal::GetCapturedStderr();
    // A bad date has a return code of its own, -11. The other cases in these tests give -1 for a
    // file or cell that cannot be loaded, -2 for an unusable header and -5 for a file that is not
    // there.
    EXPECT_EQ(rc, -11);
    EXPECT_EQ(err_.kind, INGEST_ERR_BAD_DATE);
    EXPECT_NE(log.find("ingest_csv_path: read_csv failed: "), std::string::npos) << log;
    // The reader parses the dates itself, so its text names line 5 (the fourth record), the
    // column and the cell.
    EXPECT_EQ(err_.row, 4u);
    EXPECT_STREQ(err_.column, "When");
    EXPECT_STREQ(err_.value, "2024-13-01");
    char text[512];
    db_ingest_error_format(&err_, text, sizeof text);
    EXPECT_STREQ(text, "Column \"When\" row 4: \"2024-13-01\" is not a valid ISO 8601 date (expected YYYY-MM-DD). "
                       "Fix the cell or change the column type to TEXT, then try again.");
    EXPECT_FALSE(tables_exist());
}

TEST_F(Ingest, BrokenFilesSayWhatIsWrongAndNameNoColumnTheTextDoesNotName)
{
    // The short column name "a" occurs inside the reader's own words ("Invalid Input Error"):
    // it must never be reported as the column at fault.
    static const char png_head[] = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x10\0\0\0\x10\x08\x06\0\0\0";
    // The image holds NUL bytes, so the length comes from sizeof, less the literal's own closing
    // NUL. Taking the pointer alone would cut it after the eight signature bytes.
    const std::string png(png_head, sizeof png_head - 1);
    struct Case {
        const char* name;
        std::string contents;
        int32_t kind;
        uint64_t row;
        const char* text;
    };
    const Case cases[] = {
        {"ragged row", "a,b\n1,2\n3,4,5\n", INGEST_ERR_FIELD_COUNT, 2,
         "Row 2 has a different number of fields than the header. Check that row for a missing or extra comma, "
         "then try again."},
        {"quote never closed", "a,b\n1,2\n3,\"4\n5,6\n", INGEST_ERR_UNCLOSED_QUOTE, 2,
         "Row 2: a quoted field never ends (its closing double quote is missing). Close the quote, then try again."},
        {"not UTF-8 after a byte-order mark", "\xEF\xBB\xBF" "a,b\n1,2\n3,\xE9t\xE9\n", INGEST_ERR_NOT_TEXT, 2,
         "The file is not readable as text: row 2 holds bytes that are not valid UTF-8. Save the file as CSV text "
         "(UTF-8) and try again."},
        {"an image", png, INGEST_ERR_NOT_TEXT, 0,
         "The file is not a CSV text file (it holds binary data). Choose a CSV file and try again."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qel_uuid_v4(id_);
        testing::internal::CaptureStderr();
        int rc = ingest_text(c.contents);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(err_.kind, c.kind);
        EXPECT_EQ(err_.row, c.row);
        EXPECT_STREQ(err_.column, "");
        char text[512];
        db_ingest_error_format(&err_, text, sizeof text);
        EXPECT_STREQ(text, c.text);
        EXPECT_FALSE(tables_exist());
        // A failed ingest has to remove its temporary copy as well as its tables, since a file
        // left in the data directory would stay there until the next start.
        EXPECT_TRUE(spool_files().empty());
    }
    // A second attempt under the same id starts from nothing, not from a table left behind.
    ASSERT_EQ(ingest_text("a,b\n1,2\n"), 0);
    EXPECT_EQ(data(), (Rows{{"1", "1", "2"}}));
}

TEST_F(Ingest, AHeaderWhoseQuoteNeverClosesIsNoHeader)
{
    testing::internal::CaptureStderr();
    // The open quote takes in the rest of the file, so no header record ever ends. This gives the
    // header code -2, not the unclosed-quote kind, which is for data rows.
    int rc = ingest_text("a,\"b\n1,2\n3,4\n");
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, -2);
    EXPECT_EQ(err_.kind, INGEST_ERR_HEADER);
    EXPECT_FALSE(tables_exist());
    // A quoted line break inside a header that does close is a name like any other.
    ASSERT_EQ(ingest_text("a,\"b\nc\"\n1,2\n"), 0);
    EXPECT_EQ(columns(), (Rows{{"row_number", "UBIGINT"}, {"a", "VARCHAR"}, {"b\nc", "VARCHAR"}}));
}

TEST_F(Ingest, DatesAreReadAsTextAndCastAndABadOneIsFoundByItsRow)
{
    // `from` and `to` are reserved words too. The column k is left out of the schema and stays
    // text beside the two dates.
    DatasetSchema schema = schema_of({{"from", DATASET_COL_DATE}, {"to", DATASET_COL_DATE}});
    ASSERT_EQ(ingest_text("k,from,to\n"
                          "1,infinity,-infinity\n"
                          "2,epoch,2024-01-05 10:00:00\n"
                          "3,2024-01-05T10:00:00,2024/01/05\n"
                          "4,,\"\"\n",
                          &schema),
              0);
    EXPECT_EQ(columns(), (Rows{{"row_number", "UBIGINT"}, {"k", "VARCHAR"}, {"from", "DATE"}, {"to", "DATE"}}));
    // The cast accepts more than YYYY-MM-DD: infinity in both directions, epoch as 1970-01-01,
    // slashes, and a time of day, which is dropped. An empty cell and a quoted empty cell both
    // become NULL.
    EXPECT_EQ(data(), (Rows{{"1", "1", "infinity", "-infinity"},
                            {"2", "2", "1970-01-01", "2024-01-05"},
                            {"3", "3", "2024-01-05", "2024-01-05"},
                            {"4", "4", "<null>", "<null>"}}));

    // The first bad cell in file order, found by a second look after the insert failed; a
    // quoted line break makes records and lines differ, and the row counts records.
    qel_uuid_v4(id_);
    testing::internal::CaptureStderr();
    int rc = ingest_text("k,from,to\n\"x\ny\",2024-01-01,2024-01-02\n2,2024-01-03,soon\n3,later,2024-01-04\n", &schema);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, -11);
    EXPECT_EQ(err_.kind, INGEST_ERR_BAD_DATE);
    EXPECT_EQ(err_.row, 2u);
    EXPECT_STREQ(err_.column, "to");
    EXPECT_STREQ(err_.value, "soon");
    EXPECT_FALSE(tables_exist());
}

TEST_F(Ingest, ACellOfTwentyMegabytesLoads)
{
    std::string big(20 * 1000 * 1000, 'x');
    ASSERT_EQ(ingest_text("a,b\n1," + big + "\n2,short\n"), 0);
    // Asking for length(b) checks the whole cell without printing twenty million characters if the
    // comparison fails.
    EXPECT_EQ(query("SELECT a, length(b) FROM " + table("d_") + " ORDER BY row_number"),
              (Rows{{"1", "20000000"}, {"2", "5"}}));
}

TEST_F(Ingest, AFailedIngestLeavesATableItDidNotMake)
{
    ASSERT_EQ(ingest_text("a,b\n1,2\n"), 0);
    testing::internal::CaptureStderr();
    // The same id is used again, so the table of the first ingest is already there. The good
    // record 3,4 comes before the short one, and the check below shows that neither it nor a
    // dropped table is the outcome: the old row alone remains.
    EXPECT_EQ(ingest_text("a,b\n3,4\n5\n"), -1);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(data(), (Rows{{"1", "1", "2"}}));
}

TEST_F(Ingest, Windows1252EdgesAndTheWidestHeader)
{
    // Under 64 KiB, no final line break, the last byte an accented letter.
    ASSERT_EQ(ingest_text("name\nCaf\xE9"), 0);
    EXPECT_EQ(data(), (Rows{{"1", "Caf\xC3\xA9"}}));
    // 0x9F is Y with diaeresis in Windows-1252, not a C1 control.
    qel_uuid_v4(id_);
    ASSERT_EQ(ingest_text("name\n\x9F\n"), 0);
    EXPECT_EQ(data(), (Rows{{"1", "\xC5\xB8"}}));

    // Exactly 512 header columns are accepted (the first 64 stored).
    qel_uuid_v4(id_);
    // Builds a header c0 to c511 and one record whose cells are the column numbers, which is
    // exactly the limit. The 65 columns counted below are the 64 stored ones and row_number.
    std::string h, r;
    for (int i = 0; i < 512; i++) {
        h += (i ? "," : "") + std::string("c") + std::to_string(i);
        r += (i ? "," : "") + std::to_string(i);
    }
    ASSERT_EQ(ingest_text(h + "\n" + r + "\n"), 0);
    EXPECT_EQ(rows_, 1u);
    EXPECT_EQ(columns().size(), 65u);
}

TEST_F(Ingest, RegisteredNamesAndTableNamesComeFromOneEncodingDecision)
{
    // UTF-8 for more than its first MiB, then one Windows-1252 byte: the whole file is
    // Windows-1252, the header included.
    std::string text = "Gr\xC3\xB6\xC3\x9F" "e,label\n";
    while (text.size() < (1 << 20) + 4096) text += "1,\xC3\xA9t\xC3\xA9\n";
    // This one byte decides the encoding of everything before it. It lies beyond the first MiB, so
    // csv_file_header() has to look at the whole file before it can give the names.
    text += "2,caf\xE9\n";
    std::string path = write("late.csv", text);
    CsvFileHeader header = {};
    ASSERT_EQ(csv_file_header(&arena_, path.c_str(), &header), 0);
    EXPECT_EQ(header.encoding, CSV_FILE_CP1252);
    ASSERT_EQ(header.count, 2u);
    // The same header bytes read one at a time: C3 is U+00C3 (C3 83), B6 is U+00B6 (C2 B6), C3
    // again, and 9F is U+0178 (C5 B8). The four bytes that were two letters in UTF-8 become four
    // letters.
    const std::string cp1252_name = "Gr\xC3\x83\xC2\xB6\xC3\x83\xC5\xB8" "e";
    EXPECT_EQ(std::string(header.names[0]), cp1252_name);

    // Registered as the header says: the table has exactly those columns, typed as registered.
    DatasetSchema schema = schema_of({{header.names[0], DATASET_COL_NUMBER}, {header.names[1], DATASET_COL_TEXT}});
    // The number type is attached to the converted name, so this passes only if the ingest reaches
    // the same encoding decision as csv_file_header() did for the registration.
    ASSERT_EQ(ingest(path, &schema), 0);
    EXPECT_EQ(columns(), (Rows{{"row_number", "UBIGINT"}, {cp1252_name, "DOUBLE"}, {"label", "VARCHAR"}}));

    // A registration made from the file's first bytes alone names a column the table would
    // lack: refused, nothing made.
    qel_uuid_v4(id_);
    DatasetSchema stale = schema_of({{"Gr\xC3\xB6\xC3\x9F" "e", DATASET_COL_NUMBER}, {"label", DATASET_COL_TEXT}});
    testing::internal::CaptureStderr();
    // The file reads well; what fails is the match between schema and header. The kind is
    // therefore INTERNAL, with the registered name that the header lacks in err_.column.
    EXPECT_EQ(ingest(path, &stale), -1);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(err_.kind, INGEST_ERR_INTERNAL);
    EXPECT_STREQ(err_.column, "Gr\xC3\xB6\xC3\x9F" "e");
    EXPECT_FALSE(tables_exist());
    EXPECT_TRUE(spool_files().empty());
}

TEST_F(Ingest, HeaderLimitsAndEmptyFiles)
{
    auto header = [](int n, const std::string& stem) {
        std::string h;
        for (int i = 0; i < n; i++) h += (i ? "," : "") + stem + std::to_string(i);
        return h;
    };
    testing::internal::CaptureStderr();
    EXPECT_EQ(ingest_text(header(513, "c") + "\n"), -1);
    std::string log = testing::internal::GetCapturedStderr();
    // The whole captured text is compared, so this also shows that nothing else was logged for the
    // refused header.
    EXPECT_EQ(log, "csv_file_check: too many columns (513 > 512)\n");
    EXPECT_EQ(err_.kind, INGEST_ERR_TOO_MANY_COLUMNS);
    EXPECT_EQ(err_.actual, 513u);
    EXPECT_EQ(err_.limit, 512u);
    EXPECT_FALSE(tables_exist());

    EXPECT_EQ(ingest_text(""), -2);
    EXPECT_EQ(err_.kind, INGEST_ERR_HEADER);
    // An empty first line is not skipped to look for a header further down: 1,2 is not taken as
    // one.
    EXPECT_EQ(ingest_text("\n1,2\n"), -2);
    EXPECT_EQ(err_.kind, INGEST_ERR_HEADER);
    EXPECT_FALSE(tables_exist());

    // A header without records is a valid file. It succeeds with 0 rows and still makes the table:
    // three text columns and row_number.
    ASSERT_EQ(ingest_text("only,a,header\n"), 0);
    EXPECT_EQ(rows_, 0u);
    EXPECT_EQ(columns().size(), 4u);
    EXPECT_TRUE(data().empty());

    testing::internal::CaptureStderr();
    EXPECT_EQ(ingest("/no/such/file.csv"), -5);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(err_.kind, INGEST_ERR_INTERNAL);
}

TEST_F(Ingest, WideHeadersStoreTheirFirst64ColumnsAndLongNamesNeverStopTheProgram)
{
    std::string h, r1, r2;
    // Each cell holds its column number, plus 1000 in the second record. Reading c63 as 63 and
    // 1063 therefore shows that dropping the last 36 columns did not shift the others.
    for (int i = 0; i < 100; i++) {
        h += (i ? "," : "") + std::string("c") + std::to_string(i);
        r1 += (i ? "," : "") + std::to_string(i);
        r2 += (i ? "," : "") + std::to_string(1000 + i);
    }
    ASSERT_EQ(ingest_text(h + "\n" + r1 + "\n" + r2 + "\n"), 0);
    EXPECT_EQ(rows_, 2u);
    EXPECT_EQ(columns().size(), 65u);
    EXPECT_EQ(query("SELECT c0, c63 FROM " + table("d_") + " ORDER BY row_number"), (Rows{{"0", "63"}, {"1000", "1063"}}));

    // 64 number columns with long names: far past 8 KiB of SQL, still one statement.
    std::string wide, row;
    // Filled by hand because the loop builds the header, the record and the schema side by side.
    // The 64 names have over 200 bytes each, so one listing of them alone takes more than 12,800
    // bytes.
    DatasetSchema schema = {};
    for (int i = 0; i < 64; i++) {
        std::string name = std::string(200, 'n') + std::to_string(i);
        wide += (i ? "," : "") + name;
        row += (i ? "," : "") + std::string("\"$1,000\"");
        snprintf(schema.names[i], sizeof schema.names[0], "%s", name.c_str());
        schema.types[i] = DATASET_COL_NUMBER;
    }
    schema.count = 64;
    qel_uuid_v4(id_);
    ASSERT_EQ(ingest_text(wide + "\n" + row + "\n", &schema), 0);
    EXPECT_EQ(query("SELECT \"" + std::string(200, 'n') + "63\" FROM " + table("d_")), (Rows{{"1000.0"}}));

    // A name past 255 bytes is stored cut (and is text); one that cannot be quoted as an
    // identifier is refused as an unusable header, before anything is made.
    qel_uuid_v4(id_);
    std::string long_name(300, 'L');
    // A number type is registered under the cut name to show that it is not applied: the column
    // comes out as VARCHAR and "$5" is stored as text.
    DatasetSchema typed = schema_of({{long_name.substr(0, 255), DATASET_COL_NUMBER}});
    ASSERT_EQ(ingest_text(long_name + ",b\n$5,2\n", &typed), 0);
    EXPECT_EQ(columns()[1], (std::vector<std::string>{long_name.substr(0, 255), "VARCHAR"}));

    // A header record past the first 64 KiB: refused the same way.
    qel_uuid_v4(id_);
    std::string huge;
    // The names stay at 253 bytes or fewer and about 280 of them fill 70,000 bytes. Neither the
    // 255-byte name limit nor the 512-column limit is reached, so the record's length is the only
    // reason left to refuse it.
    for (int i = 0; huge.size() < 70000; i++) huge += (i ? "," : "") + std::string(250, 'h') + std::to_string(i);
    testing::internal::CaptureStderr();
    EXPECT_EQ(ingest_text(huge + "\n1\n"), -2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ingest_csv_path: header record longer than 65536 bytes\n");
    EXPECT_EQ(err_.kind, INGEST_ERR_HEADER);
    EXPECT_FALSE(tables_exist());

    qel_uuid_v4(id_);
    testing::internal::CaptureStderr();
    // Inside the outer quotes, 510 quote characters read as 255, so the name has the longest
    // stored length and nothing but quotes. As an SQL identifier each of them has to be doubled
    // again, to 510 and the two around them.
    std::string quotes = "\"" + std::string(2 * 255, '"') + "\",b\n1,2\n";
    EXPECT_EQ(ingest_text(quotes), -2);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(err_.kind, INGEST_ERR_HEADER);
    EXPECT_FALSE(tables_exist());
}

TEST_F(Ingest, NamesThatDifferOnlyInLetterCaseAreRefusedByName)
{
    testing::internal::CaptureStderr();
    EXPECT_EQ(ingest_text("Name,x,name\n1,2,3\n"), -2);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(err_.kind, INGEST_ERR_HEADER_NAME_REPEATED);
    // For this kind `row` holds the number of the first column with the name and `actual` that of
    // the second, here 1 and 3. The name is given in the spelling of the later column.
    EXPECT_EQ(err_.row, 1u);
    EXPECT_EQ(err_.actual, 3u);
    EXPECT_STREQ(err_.column, "name");
    char text[256];
    db_ingest_error_format(&err_, text, sizeof text);
    EXPECT_STREQ(text, "Columns 1 and 3 of the header are both named \"name\". Give every column a name of its own in "
                       "the first row, then try again.");
    EXPECT_FALSE(tables_exist());
}

TEST_F(Ingest, RowsAreNumberedInFileOrder)
{
    std::string csv = "seq,label\n";
    // seq holds the record's own position, so comparing it with row_number finds any record
    // numbered out of order. The cast is needed because seq is stored as text, and the expected
    // answer is zero mismatches.
    for (int i = 1; i <= 300000; i++) csv += std::to_string(i) + ",r" + std::to_string(i % 97) + "\n";
    ASSERT_EQ(ingest_text(csv), 0);
    EXPECT_EQ(rows_, 300000u);
    EXPECT_EQ(query("SELECT count(*) FROM " + table("d_") + " WHERE CAST(seq AS UBIGINT) <> row_number"),
              (Rows{{"0"}}));
}

TEST_F(Ingest, FileAndFolderNamesWithGlobCharactersReadOnlyThatFile)
{
    // Each file has a neighbour that its name would match as a pattern.
    std::filesystem::create_directories(dir_.file("sub[1]"));
    std::filesystem::create_directories(dir_.file("sub1"));
    const char* const pairs[][2] = {
        {"m[ab].csv", "ma.csv"}, {"x*.csv", "xa.csv"}, {"q?.csv", "qz.csv"}, {"sub[1]/f.csv", "sub1/f.csv"},
    };
    for (const auto& p : pairs) {
        SCOPED_TRACE(p[0]);
        // The neighbour is written first, so it is there to be picked up when the ingest runs.
        // Read as patterns, `m[ab].csv` would match ma.csv and `sub[1]` would match sub1, and the
        // table would hold "neighbour".
        write(p[1], "v\nneighbour\n");
        ASSERT_EQ(ingest(write(p[0], "v\nmine\n")), 0);
        EXPECT_EQ(query("SELECT v FROM " + table("d_")), (Rows{{"mine"}}));
        // id_ is not renewed in this loop, so the tables have to go before the next pair is
        // ingested under the same id.
        ASSERT_EQ(db_drop_dataset_table(db_, db_duckdb_conn(db_), id_), 0);
    }
}

TEST_F(Ingest, DatasetTablesComeAndGoTogether)
{
    // Types 0, 1 and 2 are text, number and date. 9 is none of them and falls back to VARCHAR
    // instead of failing.
    DatasetSchema schema = schema_of({{"a", 0}, {"b", 1}, {"c", 2}, {"d", 9}});
    ASSERT_EQ(db_create_dataset_table(db_, db_duckdb_conn(db_), id_, &schema), 0);
    EXPECT_EQ(columns(), (Rows{{"row_number", "UBIGINT"}, {"a", "VARCHAR"}, {"b", "DOUBLE"}, {"c", "DATE"}, {"d", "VARCHAR"}}));
    EXPECT_EQ(query("SELECT table_type FROM information_schema.tables WHERE table_name = '" + table("serve_") + "'"),
              (Rows{{"VIEW"}}));
    uint64_t gen = db_->dataset_generation;
    ASSERT_EQ(db_drop_dataset_table(db_, db_duckdb_conn(db_), id_), 0);
    // Dropping the table and the view together raises the generation once, not once for each of
    // them.
    EXPECT_EQ(db_->dataset_generation, gen + 1);
    EXPECT_FALSE(tables_exist());

    // Both indexes cover the same column, so the name is what tells them apart: t_idx_rn is
    // dropped and t_idx_keep stays.
    query("CREATE TABLE t_idx (row_number UBIGINT); CREATE INDEX t_idx_rn ON t_idx(row_number);"
          "CREATE INDEX t_idx_keep ON t_idx(row_number);");
    EXPECT_EQ(db_drop_dataset_rn_indexes(db_), 0);
    EXPECT_EQ(query("SELECT index_name FROM duckdb_indexes() WHERE table_name = 't_idx'"), (Rows{{"t_idx_keep"}}));
}

TEST_F(Ingest, AnIdThatIsNotAnIdNeverBecomesATableName)
{
    // Ids reach these functions from peers and stored rows; the table name is unquoted SQL.
    DatasetSchema schema = schema_of({{"a", 0}});
    query("CREATE TABLE keep_me (x INTEGER)");
    for (const char* bad : {"x; DROP TABLE keep_me; --aaaaaaaaaaaaaaaaaa", "", "a1b2c3d4 0102"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(db_create_dataset_table(db_, db_duckdb_conn(db_), bad, &schema), -2);
        EXPECT_EQ(db_drop_dataset_table(db_, db_duckdb_conn(db_), bad), -2);
    }
    // query() reports a failure if the table is gone, so this line checks that keep_me still
    // exists as much as that it is empty.
    EXPECT_EQ(query("SELECT count(*) FROM keep_me"), (Rows{{"0"}}));
}

TEST_F(Ingest, RegistrationWritesTheFileAndItsColumnsOrNothing)
{
    DbAssetMetaReq req = {};
    // The capitals are deliberate: the row is searched for below by the lower-case USER, so the id
    // must be stored in one form however the caller spelled it.
    req.user_id = "0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F0";
    req.filename = "sales.csv";
    req.file_size_bytes = 1234;
    req.schema = schema_of({{"Region", 0}, {"Amount", 1}, {"Day", 2}});
    uint8_t id[16];
    ASSERT_EQ(db_insert_asset_metadata(db_, &arena_, &req, id), 0);
    // The id is random but its fixed bits can be checked: the top four bits of byte 6 are the
    // version, 4, and the top two bits of byte 8 are the variant, binary 10.
    EXPECT_EQ(id[6] >> 4, 4);
    EXPECT_EQ(id[8] >> 6, 2);
    char* id_text = db_uuid_to_str(&arena_, id);
    std::string q = std::string("SELECT count(*) FROM assets WHERE id = '") + id_text + "' AND user_id = '" + USER +
                    "' AND filename = 'sales.csv' AND file_size_bytes = 1234 AND kind = 0";
    EXPECT_EQ(sqlite_count(q.c_str()), 1);
    // group_concat joins the rows as the inner query delivers them, so the ORDER BY sort_order
    // inside is what makes the expected text Region, Amount, Day.
    q = std::string("SELECT group_concat(column_name || ':' || column_type, ',') FROM (SELECT * FROM asset_columns "
                    "WHERE asset_id = '") + id_text + "' ORDER BY sort_order)";
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db_->sqlite, q.c_str(), -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_STREQ((const char*)sqlite3_column_text(st, 0), "Region:0,Amount:1,Day:2");
    sqlite3_finalize(st);

    // The same filename again for that user: -4, nothing written.
    uint8_t again[16];
    EXPECT_EQ(db_insert_asset_metadata(db_, &arena_, &req, again), -4);
    EXPECT_EQ(sqlite_count("SELECT count(*) FROM assets"), 1);
    EXPECT_EQ(sqlite_count("SELECT count(*) FROM asset_columns"), 3);
    // A refused registration must also close its transaction. A depth left above 0 would put later
    // statements inside a transaction that nobody ends.
    EXPECT_EQ(db_->tx_depth, 0);

    // Two columns of one name: the whole registration is rolled back.
    req.filename = "dupes.csv";
    req.schema = schema_of({{"x", 0}, {"x", 1}});
    testing::internal::CaptureStderr();
    // The second x fails after the file's own row has been written. The unchanged count of assets
    // below shows that this row was rolled back together with its columns.
    EXPECT_EQ(db_insert_asset_metadata(db_, &arena_, &req, again), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("db_insert_asset_metadata: asset_columns insert failed: "),
              std::string::npos);
    EXPECT_EQ(sqlite_count("SELECT count(*) FROM assets"), 1);

    struct Case { const char* name; const char* user; const char* file; int64_t size; int32_t count; };
    // Each case spoils one field of a request that is otherwise complete, so the code -2 can be
    // traced to that field.
    const Case bad[] = {
        {"no user", nullptr, "f", 1, 0},       {"user not an id", "nope", "f", 1, 0},
        {"no filename", USER, nullptr, 1, 0},  {"empty filename", USER, "", 1, 0},
        {"size 0", USER, "f", 0, 0},           {"column count past the schema", USER, "f", 1, 65},
    };
    for (const Case& c : bad) {
        SCOPED_TRACE(c.name);
        DbAssetMetaReq r = {};
        r.user_id = c.user;
        r.filename = c.file;
        r.file_size_bytes = c.size;
        r.schema.count = c.count;
        EXPECT_EQ(db_insert_asset_metadata(db_, &arena_, &r, again), -2);
    }
    EXPECT_EQ(sqlite_count("SELECT count(*) FROM assets"), 1);
}

TEST_F(Ingest, AFailedUploadLeavesTheRegistryAsTheCallerLeftIt)
{
    DbAssetMetaReq req = {};
    req.user_id = USER;
    req.filename = "bad.csv";
    req.file_size_bytes = 10;
    req.schema = schema_of({{"d", DATASET_COL_DATE}});
    uint8_t id[16];
    ASSERT_EQ(db_insert_asset_metadata(db_, &arena_, &req, id), 0);
    // Points the fixture at the registered file, so the ingest and tables_exist() work on the id
    // that the registry knows.
    snprintf(id_, sizeof id_, "%s", db_uuid_to_str(&arena_, id));
    testing::internal::CaptureStderr();
    EXPECT_EQ(ingest_text("d\nnot a date\n", &req.schema), -11);
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(tables_exist());
    // The ingest never touches the registration; the upload flow removes it as a whole.
    EXPECT_EQ(sqlite_count("SELECT count(*) FROM assets"), 1);
    EXPECT_EQ(sqlite_count("SELECT count(*) FROM asset_columns"), 1);
}

// ---- csv-spectrum ----------------------------------------------------------------------------

namespace {

// The suite's folder: $BRINDLECOT_CSV_SPECTRUM, else where scripts/setup puts it.
std::string spectrum_dir()
{
    const char* env = getenv("BRINDLECOT_CSV_SPECTRUM");
    if (env && env[0]) return env;
    // The first variable that is set and not empty decides. BRINDLECOT_CACHE is used as it is,
    // while XDG_CACHE_HOME gets /brindlecot and HOME gets /.cache/brindlecot added. If the suite
    // is not in the resulting folder, the test says so and names the path.
    std::string root;
    if (const char* c = getenv("BRINDLECOT_CACHE"); c && c[0]) root = c;
    else if (const char* x = getenv("XDG_CACHE_HOME"); x && x[0]) root = std::string(x) + "/brindlecot";
    else root = std::string(getenv("HOME") ? getenv("HOME") : "") + "/.cache/brindlecot";
    return root + "/csv-spectrum-2.0.0";
}

// Just enough JSON for the suite's twins: an array of objects, or one object, of strings.
struct JsonReader {
    // Only a reference is kept, so the text has to outlive the reader. Constructing the reader
    // from a temporary string would leave it dangling.
    const std::string& s;
    // The read position, shared by every method below: each one starts where the one before it
    // stopped.
    size_t i = 0;
    // Cleared at the first thing that does not fit and not set again, so one check after records()
    // covers the whole text.
    bool ok = true;

    void ws() { while (i < s.size() && isspace((unsigned char)s[i])) i++; }
    // Consumes c only if it is the next character after white space, and leaves it in place
    // otherwise. The callers use it in two ways: as a test for a bracket or colon they need, and
    // with the result ignored to pass over a comma that may be there.
    bool eat(char c)
    {
        ws();
        if (i < s.size() && s[i] == c) { i++; return true; }
        return false;
    }
    // Encodes one code point in one, two or three bytes. The input is four hex digits, at most
    // FFFF, so three bytes are enough. Example: E9 is below 800, giving C0 | 3 = C3 and 80 | 29 =
    // A9.
    static void put_utf8(std::string& out, uint32_t cp)
    {
        if (cp < 0x80) out += (char)cp;
        else if (cp < 0x800) { out += (char)(0xC0 | (cp >> 6)); out += (char)(0x80 | (cp & 0x3F)); }
        else { out += (char)(0xE0 | (cp >> 12)); out += (char)(0x80 | ((cp >> 6) & 0x3F)); out += (char)(0x80 | (cp & 0x3F)); }
    }
    std::string str()
    {
        std::string out;
        // White space before the opening quote is skipped by eat(). After it the characters are
        // read directly from s, so spaces inside the string are kept.
        if (!eat('"')) { ok = false; return out; }
        while (i < s.size() && s[i] != '"') {
            char c = s[i++];
            if (c != '\\') { out += c; continue; }
            char e = s[i++];
            switch (e) {
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            // The four hex digits after the u are read as one number and then stepped over. The
            // other escapes take a single character, which has already been consumed.
            case 'u': put_utf8(out, (uint32_t)std::stoul(s.substr(i, 4), nullptr, 16)); i += 4; break;
            default: out += e; break;
            }
        }
        // Steps over the closing quote at which the loop stopped.
        i++;
        return out;
    }
    std::vector<std::pair<std::string, std::string>> object()
    {
        // A vector of pairs and not a map, because the order of the keys is compared with the
        // order of the columns in the table.
        std::vector<std::pair<std::string, std::string>> out;
        if (!eat('{')) { ok = false; return out; }
        // A text that does not fit cannot keep the loop running: str() and the test for the colon
        // clear ok, and the loop condition looks at it.
        while (ok && !eat('}')) {
            eat(',');
            std::string k = str();
            if (!eat(':')) ok = false;
            out.push_back({k, str()});
        }
        return out;
    }
    std::vector<std::vector<std::pair<std::string, std::string>>> records()
    {
        std::vector<std::vector<std::pair<std::string, std::string>>> out;
        ws();
        // Looks at the brace without consuming it, since object() expects to eat it itself. A twin
        // that is one bare object is returned as a list of one record.
        if (i < s.size() && s[i] == '{') { out.push_back(object()); return out; }
        if (!eat('[')) { ok = false; return out; }
        while (ok && !eat(']')) {
            eat(',');
            out.push_back(object());
        }
        return out;
    }
};

}  // namespace

TEST_F(Ingest, EveryCsvSpectrumFileReadsAsItsJsonTwinSays)
{
    std::string root = spectrum_dir();
    ASSERT_TRUE(std::filesystem::is_directory(root + "/csvs"))
        << "csv-spectrum is missing at " << root << ": run ./scripts/setup (or set BRINDLECOT_CSV_SPECTRUM)";
    // Counted so that a folder that is empty or only partly filled fails at the end, instead of
    // passing because the loop had little to compare.
    int files = 0;
    for (auto& entry : std::filesystem::directory_iterator(root + "/csvs")) {
        std::string stem = entry.path().stem().string();
        SCOPED_TRACE(stem);
        std::string json = read_file(root + "/json/" + stem + ".json");
        JsonReader reader{json};
        auto records = reader.records();
        ASSERT_TRUE(reader.ok && !records.empty());
        // This twin in the suite gives a phone number that is not the one in its CSV file.
        if (stem == "location_coordinates") records[0][0].second = "2095257564";

        qel_uuid_v4(id_);
        ASSERT_EQ(ingest(entry.path().string()), 0) << err_.kind;
        EXPECT_EQ(rows_, records.size());
        // No schema is given, so every column is VARCHAR. The names are taken from the first
        // record, in the order of its keys.
        Rows want_columns = {{"row_number", "UBIGINT"}};
        for (auto& kv : records[0]) want_columns.push_back({kv.first, "VARCHAR"});
        EXPECT_EQ(columns(), want_columns);
        Rows want;
        for (size_t r = 0; r < records.size(); r++) {
            // The JSON twin has no row numbers, so the expected row_number is the record's place
            // in the array, counted from 1.
            std::vector<std::string> row = {std::to_string(r + 1)};
            for (auto& kv : records[r]) row.push_back(kv.second.empty() ? "<null>" : kv.second);  // empty reads NULL
            want.push_back(row);
        }
        EXPECT_EQ(data(), want);
        files++;
    }
    EXPECT_EQ(files, 12);
}

// ---- Unfinished uploads ------------------------------------------------------------------------

namespace {

// Registers a data file of `user` (the local identity when empty) with one text column.
std::string register_file(Db* db, Arena* arena, const std::string& user, const char* filename)
{
    DbAssetMetaReq req = {};
    req.user_id = user.c_str();
    req.filename = filename;
    // Any positive size will do here; 0 would be refused.
    req.file_size_bytes = 10;
    req.schema = schema_of({{"a", DATASET_COL_TEXT}});
    uint8_t raw[16];
    // The check is inside the helper so that registering a name again, as the reopening tests do
    // at their end, also proves that the name is free.
    EXPECT_EQ(db_insert_asset_metadata(db, arena, &req, raw), 0);
    return db_uuid_to_str(arena, raw);
}

std::string local_user(Db* db)
{
    char user[64], name[64];
    EXPECT_EQ(db_identity_load(db, user, sizeof user, name, sizeof name), 0);
    return user;
}

}  // namespace

TEST_F(Ingest, OpeningSweepsWhatUnfinishedUploadsLeftAndNothingElse)
{
    std::string me = local_user(db_);
    // Registered but not ingested and used by no map, which makes it the one registered file here
    // that the sweep should remove. The four after it each have one reason to stay: its tables, a
    // map that uses it, another owner, or the special file name.
    std::string unfinished = register_file(db_, &arena_, me, "unfinished.csv");
    std::string done = register_file(db_, &arena_, me, "done.csv");
    std::string in_a_map = register_file(db_, &arena_, me, "in_a_map.csv");
    std::string others = register_file(db_, &arena_, USER, "others.csv");
    std::string value_asset = register_file(db_, &arena_, me, "\x01value:global");
    // The fixture now stands for done.csv, so the ingest gives that file its tables, and data()
    // after the reopening reads the same ones.
    snprintf(id_, sizeof id_, "%s", done.c_str());
    ASSERT_EQ(ingest_text("a\nx\n"), 0);
    // An id with tables but no row in the registry, the opposite of an unfinished upload.
    char stray[37];
    qel_uuid_v4(stray);
    DatasetSchema one = schema_of({{"a", DATASET_COL_TEXT}});
    ASSERT_EQ(db_create_dataset_table(db_, db_duckdb_conn(db_), stray, &one), 0);
    ASSERT_EQ(db_sqlite_exec(db_, ("INSERT INTO workspaces (id, owner_user_id, name) VALUES ('w', '" + me +
                                   "', 'w'); INSERT INTO maps (id, workspace_id, row_asset_id) VALUES ('m', 'w', '" +
                                   in_a_map + "');")
                                      .c_str()),
              0);
    write(".ingest-0011223344556677.csv", "half a spool");

    // The sweep runs inside db_create(), so the database is closed and opened again on the same
    // directory. The new handle goes back into db_, which the fixture's helpers and its end of
    // test use.
    db_destroy(db_);
    testing::internal::CaptureStderr();
    int rc = -99;
    db_ = db_create(dir_.path().c_str(), &rc);
    std::string log = testing::internal::GetCapturedStderr();
    ASSERT_EQ(rc, 0);

    auto lines_with = [&](const std::string& what) {
        size_t n = 0;
        for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) n++;
        return n;
    };
    // Three lines in all: one removed file, one kept pair of tables and one spool file. The total
    // matters as much as the lines themselves, since a fourth would mean that something else was
    // touched.
    EXPECT_EQ(lines_with("db_sweep_unfinished_uploads: "), 3u) << log;
    EXPECT_EQ(lines_with("removed data file \"unfinished.csv\" (" + unfinished + ")"), 1u) << log;
    // Tables no registry row owns and no interrupted ingest names are kept and named.
    EXPECT_EQ(lines_with(std::string("kept the tables of ") + stray), 1u) << log;
    EXPECT_EQ(lines_with("removed spool file " + dir_.file(".ingest-0011223344556677.csv")), 1u) << log;
    EXPECT_EQ(sqlite_count(("SELECT count(*) FROM assets WHERE id = '" + unfinished + "'").c_str()), 0);
    EXPECT_EQ(sqlite_count(("SELECT count(*) FROM asset_columns WHERE asset_id = '" + unfinished + "'").c_str()), 0);
    EXPECT_EQ(sqlite_count(("SELECT count(*) FROM assets WHERE id IN ('" + done + "', '" + in_a_map + "', '" +
                            others + "', '" + value_asset + "')")
                               .c_str()),
              4);
    EXPECT_EQ(data(), (Rows{{"1", "x"}}));
    // Only the first eight characters of the id are searched for, as part of the table name. The
    // count is 2 because information_schema.tables lists the view along with the table.
    EXPECT_EQ(query("SELECT count(*) FROM information_schema.tables WHERE table_name LIKE '%" +
                    std::string(stray).substr(0, 8) + "%'"),
              (Rows{{"2"}}));
    EXPECT_TRUE(spool_files().empty());
    // The name is free again.
    register_file(db_, &arena_, me, "unfinished.csv");
}

// A child process (this binary, re-run with the name of the test below) registers and ingests
// a large Windows-1252 file and is killed in the middle.
static const char* const KILLED_DIR_ENV = "BRINDLECOT_KILLED_INGEST_DIR";

TEST(KilledIngest, ChildRegistersAndIngests)
{
    const char* dir = getenv(KILLED_DIR_ENV);
    // In an ordinary run of all tests the variable is not set and this one is skipped. Without the
    // skip it would never return, because it ends in an endless pause.
    if (!dir) GTEST_SKIP() << "run by KilledIngest.ReopenedDirectoryHasNoTraceOfIt";
    int rc = -99;
    Db* db = db_create(dir, &rc);
    ASSERT_EQ(rc, 0);
    Arena arena = {};
    std::string id = register_file(db, &arena, local_user(db), "big.csv");
    // Written after the registration and before the ingest. The parent waits for this file, so its
    // kill cannot come before there is a registered row to clean up.
    write_file(std::string(dir) + "/started", "1");
    uint64_t rows = 0;
    IngestError err = {};
    // The CSV lies beside the data directory, not in it, so whatever is found in the directory
    // afterwards was put there by the database. The return code is not looked at: the process is
    // expected to die during this call.
    ingest_csv_path(db, db_duckdb_conn(db), &arena, id.c_str(), USER, (std::string(dir) + "/../big.csv").c_str(),
                    nullptr, &rows, &err);
    // Lets the parent tell a kill in the middle from one that came too late and so proved nothing.
    write_file(std::string(dir) + "/finished", "1");
    for (;;) pause();  // the parent kills us either way
}

TEST(KilledIngest, ReopenedDirectoryHasNoTraceOfIt)
{
    TempDir root;
    std::string dir = root.file("data");
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    {
        // About 75 million bytes with E9 and 80 in every record, so the file has to be converted
        // and the work lasts longer than the parent's delay. The string is built in its own block
        // and released before the child starts.
        std::string big = "a,b,c,d\n";
        big.reserve(80 << 20);
        for (int i = 0; big.size() < (72 << 20); i++)
            big += std::to_string(i) + ",caf\xE9 number " + std::to_string(i) + ",\x80 " + std::to_string(i * 7) +
                   ",some longer text of the row\n";
        write_file(root.file("big.csv"), big);
    }
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=KilledIngest.ChildRegistersAndIngests";
    // Set before the fork because execl() passes on the current environment, and removed
    // afterwards so that later tests in this process do not see it.
    setenv(KILLED_DIR_ENV, dir.c_str(), 1);
    pid_t child = fork();
    if (child == 0) {
        execl(self.c_str(), self.c_str(), filter.c_str(), (char*)nullptr);
        // Reached only if execl() fails. _exit() ends the copy of the process without running the
        // exit handlers or flushing the buffers that belong to the parent.
        _exit(127);
    }
    unsetenv(KILLED_DIR_ENV);
    ASSERT_GT(child, 0);
    // Kill once the ingest has begun: its spool file or the database's log grows.
    bool started = false;
    // Up to 6000 waits of 10 ms, so about a minute for the child to open its database and register
    // the file.
    for (int i = 0; i < 6000 && !started; i++) {
        started = std::filesystem::exists(dir + "/started");
        if (!started) usleep(10000);
    }
    // Gives the ingest time to get under way after the marker was written; a kill at once might
    // find nothing to clean up yet.
    usleep(400000);
    bool finished_first = std::filesystem::exists(dir + "/finished");
    // SIGKILL cannot be caught, so none of the child's own cleanup runs. The assertions wait until
    // it has been killed and reaped, because an early return from the test would leave it running.
    kill(child, SIGKILL);
    int status = 0;
    // Besides reaping the child, this makes sure that it is gone and has let go of the database
    // files before they are opened again.
    waitpid(child, &status, 0);
    ASSERT_TRUE(started);
    EXPECT_FALSE(finished_first) << "the ingest ended before the kill; make the file larger";

    int rc = -99;
    testing::internal::CaptureStderr();
    Db* db = db_create(dir.c_str(), &rc);
    std::string log = testing::internal::GetCapturedStderr();
    ASSERT_EQ(rc, 0);
    EXPECT_NE(log.find("db_sweep_unfinished_uploads: removed data file \"big.csv\""), std::string::npos) << log;
    duckdb_result r;
    // An underscore in LIKE stands for any one character, so it is escaped. Without that, 'd_%'
    // would match every table whose name starts with d and has a second letter.
    ASSERT_EQ(duckdb_query(db_duckdb_conn(db), "SELECT count(*) FROM information_schema.tables WHERE table_name "
                                               "LIKE 'd\\_%' ESCAPE '\\' OR table_name LIKE 'serve\\_%' ESCAPE '\\'",
                           &r),
              DuckDBSuccess);
    EXPECT_EQ(duckdb_value_int64(&r, 0, 0), 0);
    duckdb_destroy_result(&r);
    for (auto& e : std::filesystem::directory_iterator(dir))
        EXPECT_NE(e.path().filename().string().rfind(".ingest-", 0), 0u) << e.path();
    Arena arena = {};
    register_file(db, &arena, local_user(db), "big.csv");
    arena_free(&arena);
    db_destroy(db);
}

// ---- A lost or unreadable registry ---------------------------------------------------------

namespace {

// Registers and ingests `csv` as a data file of the local user; returns its id.
std::string upload(Db* db, const std::string& csv, const char* filename)
{
    Arena arena = {};
    // The id is copied into a std::string, so it outlives the arena that is freed before the
    // return.
    std::string id = register_file(db, &arena, local_user(db), filename);
    uint64_t rows = 0;
    IngestError err = {};
    EXPECT_EQ(ingest_csv_path(db, db_duckdb_conn(db), &arena, id.c_str(), USER, csv.c_str(), nullptr, &rows, &err),
              0);
    arena_free(&arena);
    return id;
}

// Opens a database that should open and hands its start-up messages back; the caller owns the
// handle. Standard error is captured around db_create() alone, because that is where the sweep
// writes.
Db* open_logged(const std::string& dir, std::string* log)
{
    int rc = -99;
    testing::internal::CaptureStderr();
    Db* db = db_create(dir.c_str(), &rc);
    *log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, 0) << *log;
    return db;
}

// The dataset and serve tables of `id`: 2 when both are there.
int64_t tables_of(Db* db, const std::string& id)
{
    char d[64], s[64];
    sql_compose_table_name("d_", id.c_str(), d, sizeof d);
    sql_compose_table_name("serve_", id.c_str(), s, sizeof s);
    duckdb_result r;
    std::string sql = std::string("SELECT count(*) FROM information_schema.tables WHERE table_name IN ('") + d +
                      "', '" + s + "')";
    // -1 keeps a failed query apart from 0, which the callers read as "the tables are gone".
    if (duckdb_query(db_duckdb_conn(db), sql.c_str(), &r) == DuckDBError) {
        duckdb_destroy_result(&r);
        return -1;
    }
    int64_t n = duckdb_value_int64(&r, 0, 0);
    duckdb_destroy_result(&r);
    return n;
}

// Counts the places where `what` starts, moving on by one character each time. With whole ids and
// phrases the matches cannot overlap, so this is the number of mentions.
size_t count_of(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

}  // namespace

// brindlecot.db removed, emptied or replaced by an older copy: the new or older registry owns
// fewer data files than data.db holds. None of their tables is dropped, and each one the
// registry does not list is named once.
TEST(LostRegistry, EveryDatasetTableSurvivesAndTheUnlistedAreNamedOnce)
{
    TempDir root;
    std::string base = root.file("base");
    ASSERT_EQ(mkdir(base.c_str(), 0755), 0);
    std::string csv = root.file("in.csv");
    write_file(csv, "a\nx\ny\n");
    int rc = -99;
    Db* db = db_create(base.c_str(), &rc);
    ASSERT_EQ(rc, 0);
    // The first file is uploaded alone and the database closed before the registry file is read,
    // so `older` is a finished copy that knows this file and not the two uploaded later.
    std::vector<std::string> ids = {upload(db, csv, "first.csv")};
    db_destroy(db);
    std::string older = read_file(base + "/brindlecot.db");
    ASSERT_FALSE(older.empty());
    db = db_create(base.c_str(), &rc);
    ASSERT_EQ(rc, 0);
    ids.push_back(upload(db, csv, "second.csv"));
    ids.push_back(upload(db, csv, "third.csv"));
    db_destroy(db);

    struct Case {
        const char* name;
        // Returns void because the ASSERT macros used in these functions need it: on failure they
        // leave with a plain return.
        std::function<void(const std::string& registry)> lose;
        size_t owned;  // the first `owned` files are still registered
    };
    const Case cases[] = {
        {"removed", [](const std::string& f) { ASSERT_EQ(remove(f.c_str()), 0); }, 0},
        {"emptied", [](const std::string& f) { ASSERT_EQ(truncate(f.c_str(), 0), 0); }, 0},
        {"older copy", [&](const std::string& f) { write_file(f, older); }, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string dir = root.file(std::string("case-") + c.name);
        // Each case damages a copy of its own, so the cases do not affect one another and the base
        // stays whole.
        std::filesystem::copy(base, dir, std::filesystem::copy_options::recursive);
        c.lose(dir + "/brindlecot.db");
        for (int start = 0; start < 2; start++) {  // a second start drops nothing either
            std::string log;
            db = open_logged(dir, &log);
            EXPECT_EQ(count_of(log, "dropped the tables"), 0u) << log;
            for (size_t i = 0; i < ids.size(); i++) {
                EXPECT_EQ(tables_of(db, ids[i]), 2) << ids[i];
                // For the older copy `owned` is 1: ids[0] must not appear in the log, while ids[1]
                // and ids[2] appear once each. As the "kept" line is also expected once, that line
                // is the only mention of an unlisted file. The second start has to say the same
                // again.
                EXPECT_EQ(count_of(log, ids[i]), i < c.owned ? 0u : 1u) << log;
                EXPECT_EQ(count_of(log, "kept the tables of " + ids[i]), i < c.owned ? 0u : 1u) << log;
            }
            db_destroy(db);
        }
    }
}

// The registry's data-file table is damaged: the start refuses the database before the sweep
// could drop anything (not even a journaled interrupted replacement's tables).
TEST(LostRegistry, ASweepWhoseLookupFailsRemovesNothing)
{
    TempDir root;
    std::string dir = root.file("data");
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    std::string csv = root.file("in.csv");
    write_file(csv, "a\nx\n");
    int rc = -99;
    Db* db = db_create(dir.c_str(), &rc);
    ASSERT_EQ(rc, 0);
    std::string kept = upload(db, csv, "kept.csv");
    // Ingested through the replacing form and then left without a swap, so data.db holds the
    // tables of an interrupted replacement. A sweep that ran would drop these; the refused start
    // must not.
    char staging[37];
    qel_uuid_v4(staging);
    {
        Arena arena = {};
        uint64_t rows = 0;
        IngestError err = {};
        ASSERT_EQ(ingest_csv_path_replacing(db, db_duckdb_conn(db), &arena, staging, USER, csv.c_str(), nullptr,
                                            &rows, &err),
                  0);
        arena_free(&arena);
    }
    db_destroy(db);

    // Garbage over the root page of `assets`: its schema still reads, its rows do not.
    sqlite3* conn = nullptr;
    ASSERT_EQ(sqlite3_open_v2((dir + "/brindlecot.db").c_str(), &conn, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(conn, "SELECT rootpage FROM sqlite_master WHERE name = 'assets'", -1, &st, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    int64_t page = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    sqlite3_close(conn);
    // Page 1 is where SQLite keeps the schema table itself. Writing over it would make the whole
    // schema unreadable, which is another kind of damage than the one wanted here.
    ASSERT_GT(page, 1);
    FILE* f = fopen((dir + "/brindlecot.db").c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    // SQLite numbers its pages from 1 and 4096 is its default page size, so page 5, for example,
    // starts at byte 16384. Exactly one page is overwritten.
    ASSERT_EQ(fseek(f, (long)((page - 1) * 4096), SEEK_SET), 0);
    std::string garbage(4096, '\xA5');
    ASSERT_EQ(fwrite(garbage.data(), 1, garbage.size(), f), garbage.size());
    fclose(f);

    // The start's quick check finds the damage first: the open is refused before any sweep, so
    // nothing at all is removed.
    testing::internal::CaptureStderr();
    db = db_create(dir.c_str(), &rc);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, -5);
    EXPECT_EQ(count_of(log, "is damaged or is not a Brindlecot database"), 1u) << log;
    // The absence of any sweep line is the point: the refusal alone would not show that nothing
    // had been removed before it.
    EXPECT_EQ(count_of(log, "db_sweep_unfinished_uploads: "), 0u) << log;
    db_destroy(db);
}

// A child process (this binary, re-run with the name of the test below) replaces a data file's
// contents and is killed after the new contents are ingested, before they are swapped in.
static const char* const KILLED_REPLACE_DIR_ENV = "BRINDLECOT_KILLED_REPLACE_DIR";

TEST(KilledReplacement, ChildIngestsTheNewContents)
{
    const char* dir = getenv(KILLED_REPLACE_DIR_ENV);
    if (!dir) GTEST_SKIP() << "run by KilledReplacement.ReopenedDirectoryDropsOnlyItsStagingTables";
    int rc = -99;
    Db* db = db_create(dir, &rc);
    ASSERT_EQ(rc, 0);
    char staging[37];
    qel_uuid_v4(staging);
    // Stored outside the data directory and before the ingest, because the child gives no other
    // sign of the id it drew. The parent needs it to know which tables should be gone.
    write_file(std::string(dir) + "/../staging", staging);
    Arena arena = {};
    uint64_t rows = 0;
    IngestError err = {};
    ASSERT_EQ(ingest_csv_path_replacing(db, db_duckdb_conn(db), &arena, staging, USER,
                                        (std::string(dir) + "/../new.csv").c_str(), nullptr, &rows, &err),
              0);
    // Ends the process on the spot: the database is not closed and no destructor runs. The ASSERT
    // above returns first if the ingest failed, so a death by this signal also tells the parent
    // that the new contents were stored.
    raise(SIGKILL);
}

TEST(KilledReplacement, ReopenedDirectoryDropsOnlyItsStagingTables)
{
    TempDir root;
    std::string dir = root.file("data");
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    write_file(root.file("old.csv"), "a\nold\n");
    write_file(root.file("new.csv"), "a\nnew\n");
    int rc = -99;
    Db* db = db_create(dir.c_str(), &rc);
    ASSERT_EQ(rc, 0);
    std::string file = upload(db, root.file("old.csv"), "file.csv");
    // Closed before the child starts, since DuckDB lets only one process at a time hold a database
    // file open for writing.
    db_destroy(db);

    int status = run_test_in_child("KilledReplacement.ChildIngestsTheNewContents", KILLED_REPLACE_DIR_ENV, dir);
    // A child whose own assertions failed, or which skipped the test, exits normally and is caught
    // here instead of passing as a killed one.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    std::string staging = read_file(root.file("staging"));
    ASSERT_EQ(staging.size(), 36u);

    std::string log;
    db = open_logged(dir, &log);
    EXPECT_EQ(count_of(log, "dropped the tables of " + staging), 1u) << log;
    EXPECT_EQ(tables_of(db, staging), 0) << log;
    // The old contents must survive: the new ones were stored but not swapped in, so the file
    // still consists of its original tables.
    EXPECT_EQ(tables_of(db, file), 2) << log;
    duckdb_result r;
    // Dropping the staging tables must clear their entry too, or the next start would go after the
    // same tables again.
    ASSERT_EQ(duckdb_query(db_duckdb_conn(db), "SELECT count(*) FROM ingest_journal", &r), DuckDBSuccess);
    EXPECT_EQ(duckdb_value_int64(&r, 0, 0), 0);
    duckdb_destroy_result(&r);
    db_destroy(db);
}

// ---- The ordered insert against the single statement ---------------------------------------

namespace {

// Both forms on one file under two ids: the same return code, report and stored cells.
// Returns the rows both stored (0 when both failed alike).
class IngestForms : public Ingest {
protected:
    // The name serves twice, as the trace text and as the file name in the data directory, so a
    // case name must not contain a slash. Both forms read the same file, each under an id of its
    // own, and so cannot meet in one table.
    uint64_t expect_same(const std::string& name, const std::string& contents, const DatasetSchema* schema)
    {
        SCOPED_TRACE(name);
        std::string path = write(name, contents);
        char ordered[37], single[37];
        qel_uuid_v4(ordered);
        qel_uuid_v4(single);
        uint64_t rows_o = 0, rows_s = 0;
        IngestError err_o = {}, err_s = {};
        testing::internal::CaptureStderr();
        int rc_o = ingest_csv_path(db_, db_duckdb_conn(db_), &arena_, ordered, USER, path.c_str(), schema, &rows_o, &err_o);
        int rc_s = ingest_csv_path_single_statement(db_, db_duckdb_conn(db_), &arena_, single, USER, path.c_str(),
                                                    schema, &rows_s, &err_s);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc_o, rc_s);
        EXPECT_EQ(rows_o, rows_s);
        // Compares the whole structs byte by byte. Both start out zeroed, so a field that only one
        // of the forms fills shows up even where the message would not use it.
        EXPECT_EQ(memcmp(&err_o, &err_s, sizeof err_o), 0);
        if (rc_o != 0 || rc_s != 0) {
            // Two equal failures are not enough: the report must also name a kind, or both forms
            // could fail without saying why and still agree.
            EXPECT_NE(err_o.kind, INGEST_ERR_NONE);
            return 0;
        }
        auto named = [](const char* prefix, const char* id) {
            char t[64];
            sql_compose_table_name(prefix, id, t, sizeof t);
            return std::string(t);
        };
        auto shape = [&](const std::string& t) {
            // Includes is_nullable, so the two tables must agree on their constraints as well as
            // on names and types.
            return query("SELECT column_name, data_type, is_nullable FROM information_schema.columns WHERE table_name "
                         "= '" + t + "' ORDER BY ordinal_position");
        };
        EXPECT_EQ(shape(named("d_", ordered)), shape(named("d_", single)));
        Rows a = query("SELECT * FROM " + named("d_", ordered) + " ORDER BY row_number");
        Rows b = query("SELECT * FROM " + named("d_", single) + " ORDER BY row_number");
        EXPECT_EQ(a, b);
        EXPECT_EQ(a.size(), rows_o);
        // Equal rows could still both be numbered wrongly, so the numbers are checked on their
        // own: 1, 2, 3 and so on without a gap.
        for (size_t i = 0; i < a.size(); i++) EXPECT_EQ(a[i][0], std::to_string(i + 1));
        return a.size() == b.size() ? rows_o : 0;
    }
};

std::string wide_file(int columns, int rows)
{
    std::string out;
    for (int c = 0; c < columns; c++) out += (c ? ",c" : "c") + std::to_string(c);
    out += "\n";
    for (int r = 0; r < rows; r++) {
        // Each cell tells where it came from, row times 1000 plus column: 2005 is row 2, column 5.
        // A shifted cell can then be recognised in a failed comparison.
        for (int c = 0; c < columns; c++) out += (c ? "," : "") + std::to_string(r * 1000 + c);
        out += "\n";
    }
    return out;
}

}  // namespace

TEST_F(IngestForms, TrickyFilesStoreTheSameCells)
{
    // Each file is typed by a schema of its own columns, so both forms store rows and their
    // cells are compared; the cases where both fail compare their reports.
    DatasetSchema number = schema_of({{"n", DATASET_COL_NUMBER}});
    DatasetSchema date = schema_of({{"d", DATASET_COL_DATE}});
    DatasetSchema both = schema_of({{"n", DATASET_COL_NUMBER}, {"d", DATASET_COL_DATE}});
    DatasetSchema prix = schema_of({{"Pr\xC3\xA9x", DATASET_COL_NUMBER}});
    std::string many_rows = "t,n,d\n";
    // The empty cells come at different intervals, every seventh number and every fifth date, so
    // the combinations vary. Record 8 has "$1,8.5", which is cleaned to 18.5, and the day
    // 2024-01-09. The modulus 28 keeps every day valid.
    for (int i = 0; i < 5000; i++) {
        char day[16];
        snprintf(day, sizeof day, "2024-01-%02d", i % 28 + 1);
        many_rows += "\"line " + std::to_string(i) + "\nnext\"," + (i % 7 ? "\"$1," + std::to_string(i) + ".5\"" : "") +
                     "," + (i % 5 ? day : "") + "\n";
    }
    struct Case {
        const char* name;
        std::string contents;
        const DatasetSchema* schema;
        uint64_t rows;  // 0: both forms fail
    };
    const Case cases[] = {
        {"quoted line breaks", "t,n\n\"a\nb\",1\n\"c\r\nd\",2\n\"\",3\n", &number, 3},
        {"currency", "t,n\nx,\"$1,234.50\"\ny,\xE2\x82\xAC 12\nz,\xC2\xA5" "3\nw,12%\nv,abc\nu,-5\nt,\xC2\xA3 7\n", &number, 7},
        {"empty cells", "t,n,d\n,,\n\"\",\"\",\"\"\na,,\n", &both, 3},
        {"dates", "t,d\na,2024-02-29\nb,epoch\nc,\nd,1999-12-31\n", &date, 4},
        {"a bad date", "t,d\na,2024-02-29\nb,2024-02-30\n", &date, 0},
        {"ragged", "t,n\na,1\nb,2,3\n", &number, 0},
        {"windows-1252", "t,Pr\xE9x\n\x80uro,\x80 5\nCaf\xE9,\xA3" "3\n\x9F,\n", &prix, 3},
        {"mixed line ends", "t,n\r\na,\"$1,000\"\nb,2\r\n", &number, 2},
        {"100 columns, 64 stored", wide_file(100, 50), nullptr, 50},
        {"one row", "a,b\n1,2\n", nullptr, 1},
        {"many rows with line breaks", many_rows, &both, 5000},
    };
    int stored = 0;
    for (const Case& c : cases) {
        uint64_t rows = expect_same(c.name, c.contents, c.schema);
        EXPECT_EQ(rows, c.rows) << c.name;
        stored += rows > 0;
    }
    // Nine of the eleven cases are meant to store rows. The count guards against a change that
    // makes both forms fail everywhere, which would look like agreement.
    EXPECT_GE(stored, 9);
    // Here 0 does not mean failure: a file with only a header succeeds in both forms and stores
    // nothing, so the empty tables are compared too.
    EXPECT_EQ(expect_same("no rows", "a,b\n", nullptr), 0u);
}

TEST_F(IngestForms, SeveralThreadsIngestingAtOnceNumberRowsInFileOrder)
{
    // Rows whose first cell is their position, in a file of about 26 MB: the reader splits a
    // file into scan ranges of 8 MB, so several scan tasks read it at once. Each thread
    // ingests on a connection of its own, as the upload thread and the network job thread do.
    enum { ROWS = 1000000 };
    std::string path = dir_.file("many.csv");
    {
        std::string text = "pos,label,amount\n";
        text.reserve(50 << 20);
        for (int i = 1; i <= ROWS; i++)
            text += std::to_string(i) + ",row " + std::to_string(i % 977) + ",\"$" + std::to_string(i % 5000) + ".25\"\n";
        write_file(path, text);
    }
    DatasetSchema schema = schema_of({{"pos", DATASET_COL_NUMBER}, {"amount", DATASET_COL_NUMBER}});

    enum { THREADS = 3 };
    char ids[THREADS][37];
    // Each thread writes only its own place in these arrays, and they are read after the joins, so
    // no lock is needed.
    int rcs[THREADS];
    uint64_t rows[THREADS];
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; t++) {
        qel_uuid_v4(ids[t]);
        // t is captured by value because the loop goes on changing it while the threads run. The
        // rest is captured by reference and outlives them, as they are joined below.
        threads.emplace_back([&, t] {
            duckdb_connection conn = nullptr;
            if (duckdb_connect(db_get_duckdb_database(db_), &conn) != DuckDBSuccess) {
                rcs[t] = -99;
                return;
            }
            Arena arena = {};
            IngestError err = {};
            rcs[t] = ingest_csv_path(db_, conn, &arena, ids[t], USER, path.c_str(), &schema, &rows[t], &err);
            arena_free(&arena);
            duckdb_disconnect(&conn);
        });
    }
    for (auto& th : threads) th.join();
    char single[37];
    qel_uuid_v4(single);
    uint64_t single_rows = 0;
    ASSERT_EQ(ingest_csv_path_single_statement(db_, db_duckdb_conn(db_), &arena_, single, USER, path.c_str(), &schema,
                                               &single_rows, &err_),
              0);
    char single_table[64];
    sql_compose_table_name("d_", single, single_table, sizeof single_table);
    for (int t = 0; t < THREADS; t++) {
        SCOPED_TRACE(t);
        ASSERT_EQ(rcs[t], 0);
        EXPECT_EQ(rows[t], (uint64_t)ROWS);
        char table[64];
        sql_compose_table_name("d_", ids[t], table, sizeof table);
        // The condition keeps only rows whose number equals their position in the file. A count of
        // one million with 1 and one million as the limits therefore means that no row is missing,
        // repeated or misplaced.
        EXPECT_EQ(query(std::string("SELECT count(*), min(row_number), max(row_number) FROM ") + table +
                        " WHERE row_number = CAST(pos AS UBIGINT)"),
                  (Rows{{std::to_string(ROWS), "1", std::to_string(ROWS)}}));
        // The same rows as the single statement's, numbers included (the sums of their hashes).
        std::string sum = "SELECT count(*), sum(hash(row_number, pos, label, amount)) FROM ";
        // A sum does not depend on the order in which the rows are read, so two tables of a
        // million rows can be compared without sorting them or fetching their cells.
        EXPECT_EQ(query(sum + table), query(sum + single_table));
    }
    // Insertion order is back off for everyone else once the last ingest is done.
    EXPECT_EQ(query("SELECT current_setting('preserve_insertion_order')"), (Rows{{"false"}}));
    // The reader really splits the file: stored without insertion order, as every other
    // statement stores, its rows land out of file order (within a few tries: when one thread
    // happens to take every scan task, they land in order).
    std::string moved = "0";
    for (int attempt = 0; attempt < 5 && moved == "0"; attempt++) {
        query("CREATE OR REPLACE TEMP TABLE probe AS SELECT pos FROM read_csv('" + path +
              "', header = true, all_varchar = true)");
        // rowid reflects the place where a row was stored. Taken relative to the smallest one and
        // counted from 1, it equals pos when the rows landed in file order, so the count is the
        // number of rows that moved.
        moved = query("SELECT count(*) FROM probe WHERE CAST(pos AS BIGINT) <> rowid - (SELECT min(rowid) FROM probe) + 1")
                    .at(0)
                    .at(0);
    }
    EXPECT_NE(moved, "0");
    remove(path.c_str());
}

// ---- Records the reader must not lose --------------------------------------------------------

namespace {

// Writes `head`, then `fill` bytes of `c`, then `tail` straight to a file: files of tens of
// megabytes without holding a second copy of them.
std::string write_big(const std::string& path, const std::string& head, size_t fill, char c, const std::string& tail)
{
    FILE* f = fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    fwrite(head.data(), 1, head.size(), f);
    // Written in blocks of 1 MiB, the last one shorter: 40,000,000 bytes are 38 full blocks and
    // 154,112 bytes more.
    std::string block(1 << 20, c);
    for (size_t done = 0; done < fill;) {
        size_t n = fill - done < block.size() ? fill - done : block.size();
        fwrite(block.data(), 1, n, f);
        done += n;
    }
    fwrite(tail.data(), 1, tail.size(), f);
    fclose(f);
    return path;
}

}  // namespace

TEST_F(Ingest, ARecordPastTheReadersBufferIsStoredWholeOrRefusedByItsRow)
{
    // Records longer than the reader's buffers, which it used to drop silently or split.
    struct Case {
        const char* name;
        std::string head;
        size_t fill;
        std::string tail;
        std::vector<std::pair<std::string, int>> schema;
        uint64_t rows;
    };
    const Case cases[] = {
        {"40 MB cell in the last record", "a,d\n1,x\n2,y\n3,", 40000000, "\n", {}, 3},
        {"one record of 33 MB", "a,d\n1,", 33000000, "\n", {}, 1},
        {"35 MB cell, then a row", "a,d\n1,", 35000000, "\n2,y\n", {}, 2},
        {"35 MB cell, then a row, date column", "a,d\n2024-01-01,", 35000000, "\n2024-01-02,y\n",
         {{"a", DATASET_COL_DATE}}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qel_uuid_v4(id_);
        std::string path = write_big(dir_.file("big.csv"), c.head, c.fill, 'z', c.tail);
        // Three cases have no pairs and give a schema with a count of 0. This is passed as a real
        // schema, not as a null pointer, and leaves every column text.
        DatasetSchema schema = schema_of(c.schema);
        testing::internal::CaptureStderr();
        EXPECT_EQ(ingest(path, &schema), 0);
        std::string log = testing::internal::GetCapturedStderr();
        // Removed before the checks so that these large files do not pile up on disk while the
        // later cases run.
        remove(path.c_str());
        EXPECT_EQ(rows_, c.rows) << log;
        // The longest cell must have exactly the number of bytes written, which rules out a record
        // that was split or cut. The row count and the number range rule out one that was dropped.
        EXPECT_EQ(query("SELECT count(*), max(length(d)), min(row_number), max(row_number) FROM " + table("d_")),
                  (Rows{{std::to_string(c.rows), std::to_string(c.fill), "1", std::to_string(c.rows)}}));
    }

    // A quote inside an unquoted field is text to the reader, and so to the count of records.
    {
        qel_uuid_v4(id_);
        // If the quote in `5" x` were taken as an opening one, the records after it would be
        // counted as part of a single cell. With one record in front, 300,000 in the middle and
        // the long one at the end, the right count is 300002.
        std::string text = "a,d\n5\" x,1\n";
        for (int i = 0; i < 300000; i++) text += "6,2\n";
        text += "7,\"" + std::string(3000000, 'z') + "\"\n";
        testing::internal::CaptureStderr();
        int rc = ingest_text(text);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, 0) << log;
        EXPECT_EQ(rows_, 300002u);
    }

    // Past what the memory limit allows: refused in plain words, naming the row.
    qel_uuid_v4(id_);
    std::string path = write_big(dir_.file("huge.csv"), "a,d\n1,x\n2,", 70u << 20, 'z', "\n3,y\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(ingest(path), -1);
    testing::internal::GetCapturedStderr();
    remove(path.c_str());
    EXPECT_EQ(err_.kind, INGEST_ERR_RECORD_TOO_LONG);
    EXPECT_EQ(err_.row, 2u);
    char text[512];
    db_ingest_error_format(&err_, text, sizeof text);
    EXPECT_STREQ(text, "Row 2 (line 3 of the file) holds 71 MB of text, more than this program can read in one row "
                       "(64 MB). Shorten or split its longest cell, then try again.");
    EXPECT_FALSE(tables_exist());
}

TEST_F(Ingest, RecordsThatEndInMoreThanOneWayAreTextAndLoad)
{
    struct Case {
        const char* name;
        std::string text;
        Rows rows;
    };
    // A quoted line break keeps its own bytes: the CR LF inside "x\r\ny" is still there in the
    // stored cell, whatever ends the records around it. In a file of one column a blank line is a
    // record with an empty cell, so it takes a row number and reads NULL.
    const Case cases[] = {
        {"CR LF header, LF records", "a,b\r\n1,2\n3,4\n", {{"1", "1", "2"}, {"2", "3", "4"}}},
        {"LF file, last line CR LF", "a,b\n1,2\n3,4\r\n", {{"1", "1", "2"}, {"2", "3", "4"}}},
        {"CR LF file, one LF line", "a,b\r\n1,2\r\n3,4\n5,6\r\n", {{"1", "1", "2"}, {"2", "3", "4"}, {"3", "5", "6"}}},
        {"quoted CR LF in a mixed file", "a,b\n\"x\r\ny\",2\r\n3,4\n", {{"1", "x\r\ny", "2"}, {"2", "3", "4"}}},
        {"one column, last line CR LF", "a\n1\n2\r\n", {{"1", "1"}, {"2", "2"}}},
        {"one column, quoted CR LF", "a\n\"x\r\ny\"\r\n2\n", {{"1", "x\r\ny"}, {"2", "2"}}},
        {"one column, blank CR LF line", "a\r\n1\r\n\r\n2\n", {{"1", "1"}, {"2", "<null>"}, {"3", "2"}}},
        {"Windows-1252, CR LF header", "a,b\r\n\xE9,2\n", {{"1", "\xC3\xA9", "2"}}},
        {"a quote inside a field is text", "a,b\r\n5\" x,1\n6,\"2\"\"\"\r\n", {{"1", "5\" x", "1"}, {"2", "6", "2\""}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qel_uuid_v4(id_);
        testing::internal::CaptureStderr();
        int rc = ingest_text(c.text);
        std::string log = testing::internal::GetCapturedStderr();
        ASSERT_EQ(rc, 0) << log;
        EXPECT_EQ(data(), c.rows);
        EXPECT_TRUE(spool_files().empty());
    }
    // A record with a field missing is still refused.
    qel_uuid_v4(id_);
    testing::internal::CaptureStderr();
    // Accepting mixed line ends must not relax the count of fields: "3" alone is still one field
    // where the header has two.
    EXPECT_EQ(ingest_text("a,b\r\n1,2\n3\n"), -1);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(err_.kind, INGEST_ERR_FIELD_COUNT);
    EXPECT_FALSE(tables_exist());
}

TEST_F(Ingest, FilesTheReaderCannotTakeAreRefusedInPlainWords)
{
    struct Case {
        const char* name;
        std::string text;
        int rc;
        int32_t kind;
        const char* says;
    };
    // The texts with NUL bytes are given a length, since a literal would otherwise end at the
    // first of them. Their pieces are split where a following letter or digit would be read as
    // part of the hex or octal escape before it.
    const Case cases[] = {
        {"empty name in the middle", "a,,b\n1,2,3\n", -2, INGEST_ERR_HEADER_NAME_EMPTY,
         "Column 2 of the header has no name. Give every column a name in the first row, then try again."},
        {"trailing comma on the header", "a,b,\n1,2,\n", -2, INGEST_ERR_HEADER_NAME_EMPTY,
         "Column 3 of the header has no name. Give every column a name in the first row, then try again."},
        {"UTF-16 little-endian", std::string("\xFF\xFE" "a\0,\0b\0\n\0" "1\0,\0" "2\0\n\0", 16), -1, INGEST_ERR_UTF16,
         "The file is UTF-16 text. Save it as UTF-8 (CSV UTF-8) and upload it again."},
        {"UTF-16 big-endian", std::string("\xFE\xFF\0a\0,\0b\0\n", 10), -1, INGEST_ERR_UTF16,
         "The file is UTF-16 text. Save it as UTF-8 (CSV UTF-8) and upload it again."},
        {"binary", std::string("a,b\n\x89PNG\0\0", 10), -1, INGEST_ERR_NOT_TEXT,
         "The file is not a CSV text file (it holds binary data). Choose a CSV file and try again."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qel_uuid_v4(id_);
        // A replacement's payload goes through the in-memory conversion first: it must not
        // turn UTF-16 into something else.
        if (c.kind == INGEST_ERR_UTF16) {
            // Conversion must hand these bytes back unchanged. FF and FE are not valid UTF-8, so
            // the usual rule would read them as Windows-1252, and the mark that identifies UTF-16
            // would be lost.
            EXPECT_EQ(ensure_utf8(c.text), c.text);
        }
        testing::internal::CaptureStderr();
        EXPECT_EQ(ingest_text(c.text), c.rc);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(err_.kind, c.kind);
        char text[512];
        db_ingest_error_format(&err_, text, sizeof text);
        EXPECT_STREQ(text, c.says);
        EXPECT_FALSE(tables_exist());
    }
    // An unnamed column past the 64 stored ones is read and not stored: no reason to refuse.
    qel_uuid_v4(id_);
    std::string wide;
    // The comma after c63 opens a 65th column with no name. Among the first 64 that would be
    // refused, as the trailing comma case above shows; here the file loads with its 64 named
    // columns.
    for (int i = 0; i < 64; i++) wide += "c" + std::to_string(i) + ",";
    std::string row;
    for (int i = 0; i < 64; i++) row += "1,";
    ASSERT_EQ(ingest_text(wide + "\n" + row + "\n"), 0);
    EXPECT_EQ(columns().size(), 65u);
}

TEST_F(Ingest, BytesThatOnlyLookLikeUtf8AreReadAsWindows1252)
{
    // Overlong forms, a surrogate and a code point past U+10FFFF: the reader refuses them as
    // UTF-8, so the file is Windows-1252 throughout, as its other bytes say.
    std::string bytes = "name\n\xE0\x80\x80x\n\xED\xA0\x80y\n\xF0\x80\x80\x80z\n\xF4\x90\x80\x80w\n";
    // E0 80 80 has the shape of a three-byte character but encodes a value that fits in fewer
    // bytes. Read one by one, E0 gives C3 A0 and each 80 gives the euro sign, E2 82 AC, so three
    // bytes become eight.
    EXPECT_EQ(ensure_utf8(bytes), "name\n\xC3\xA0\xE2\x82\xAC\xE2\x82\xACx\n\xC3\xAD\xC2\xA0\xE2\x82\xACy\n"
                                  "\xC3\xB0\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC" "z\n"
                                  "\xC3\xB4\xC2\x90\xE2\x82\xAC\xE2\x82\xACw\n");
    testing::internal::CaptureStderr();
    int rc = ingest_text(bytes);
    std::string log = testing::internal::GetCapturedStderr();
    ASSERT_EQ(rc, 0) << log;
    EXPECT_EQ(data(), (Rows{{"1", "\xC3\xA0\xE2\x82\xAC\xE2\x82\xACx"},
                            {"2", "\xC3\xAD\xC2\xA0\xE2\x82\xACy"},
                            {"3", "\xC3\xB0\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC" "z"},
                            {"4", "\xC3\xB4\xC2\x90\xE2\x82\xAC\xE2\x82\xACw"}}));
    // The shortest forms of the same ranges stay UTF-8.
    std::string valid = "name\n\xE0\xA0\x80\n\xED\x9F\xBF\n\xF0\x90\x80\x80\n\xF4\x8F\xBF\xBF\n";
    // These sit right at the limits: U+0800 and U+10000 are the first values that need three and
    // four bytes, U+D7FF is the last before the surrogates and U+10FFFF the last there is. A check
    // that was one step too strict would convert them.
    EXPECT_EQ(ensure_utf8(valid), valid);
}

TEST_F(Ingest, OnlyADateThatIsNotADateIsADateError)
{
    // A table left by an earlier attempt holds a number column where the file has text: the
    // insert fails on that column, not on the file's date column.
    DatasetSchema schema = schema_of({{"d", DATASET_COL_DATE}});
    // The INTEGER column is made by hand because no schema asks for one, and it casts strictly:
    // abc cannot be stored in it, whereas a cleaned number column would take it as NULL.
    query("CREATE TABLE " + table("d_") + " (row_number UBIGINT NOT NULL, d DATE, n INTEGER)");
    testing::internal::CaptureStderr();
    int rc = ingest_text("d,n\n2024-01-01,abc\n", &schema);
    std::string log = testing::internal::GetCapturedStderr();
    // The code is -1 and not -11 although the schema has a date column: the date in the file is
    // valid, so the search for a bad date finds none and the general kind is reported.
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err_.kind, INGEST_ERR_NOT_STORABLE) << log;
    EXPECT_STREQ(err_.value, "");

    // A real bad date in the same kind of file still is one.
    query("DROP TABLE " + table("d_"));
    testing::internal::CaptureStderr();
    // abc now goes into a text column and loads, so the only thing left to fail is 30 February in
    // row 2.
    rc = ingest_text("d,n\n2024-01-01,abc\n2024-02-30,x\n", &schema);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, -11);
    EXPECT_EQ(err_.kind, INGEST_ERR_BAD_DATE);
    EXPECT_EQ(err_.row, 2u);
    EXPECT_STREQ(err_.value, "2024-02-30");
}
