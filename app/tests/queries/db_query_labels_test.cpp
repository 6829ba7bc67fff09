// ctest-labels: queries labels db fastpaths testgaps framespeed
#include "queries/db_query_labels.h"

#include "support/map_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// Checks how the labels of a map's rows or columns are paged: their order, total, windows, pinned
// labels, filters and sorts, along with the value lists, heading bands and Pareto positions
// computed for the same labels. The fixture supplies ready maps and requests; a test changes a few
// request fields, runs the query through `page` and compares the labels that come back. Labels are
// identified by the DuckDB hash of their value, which also serves as the entity key when a state
// is assigned.
class Labels : public MapFixture {
protected:
    // The labels of a page, in result order.
    std::vector<std::string> page(const DbLabelsReq* req, DbLabelsOut* out, int expect_rc = 0)
    {
        // EXPECT is used because gtest's ASSERT macros return without a value and so can't stand
        // in a function that returns one.
        EXPECT_EQ(db_get_map_labels(db_, &arena_, req, out), expect_rc);
        std::vector<std::string> got;
        for (uint64_t i = 0; i < out->count; i++) got.push_back(out->items[i].label);
        return got;
    }
    uint64_t hash_of(const std::string& label)
    {
        // The hash depends on the type, so the cast fixes it to text. It fills 64 unsigned bits,
        // hence stoull. The label goes between quotes unescaped, so it must not contain a single
        // quote.
        return std::stoull(duck_one("SELECT hash('" + label + "'::VARCHAR)"));
    }
    void assign_state(const std::string& label, const char* state)
    {
        // The key is the same text hash the page reports for a label, which is how a state finds
        // its label. The state id goes in as plain text, so short ids such as s1 work.
        ASSERT_TRUE(duck_ok("INSERT INTO label_state_assignments (user_id, entity_type, entity_key, state_id) VALUES ('" +
                            user_ + "', 'label', hash('" + label + "'::VARCHAR), '" + state + "')"));
    }
};

// The stored hashes of every map depend on this value of the pinned DuckDB.
TEST_F(Labels, HashOfATextIsStable)
{
    // If this value changes, hashes already saved as pins or assignment keys no longer match their
    // labels.
    EXPECT_EQ(duck_one("SELECT hash('abc')"), "1924864467101078684");
}

TEST_F(Labels, LabelOrderDropsEmptyLabelsListsEachOnceAndPutsAuthoredRowsLast)
{
    auto req = labels_req(MAP_TWO_FILES, 0);
    DbLabelsOut out;
    // The order is by character code: the leading space puts " apple " before every letter, and it
    // remains a separate label from "Apple".
    EXPECT_EQ(page(req.get(), &out), (std::vector<std::string>{" apple ", "Apple", "Banana", "Cherry", "Date", "Elder",
                                                               "Fig", "Grape", "Honeydew", "Zucchini"}));
    EXPECT_EQ(out.total, 10);
    for (uint64_t i = 0; i < out.count; i++) {
        // On an unsorted, unfiltered page that starts at 0, the index equals the position in the
        // result.
        EXPECT_EQ(out.items[i].db_index, (int32_t)i);
        EXPECT_EQ(out.items[i].hash, hash_of(out.items[i].label));
        EXPECT_EQ(out.items[i].non_matching, 0);
    }
}

// The total is the table's row count: the column W has no partner row, yet the page shows it,
// so a total that counted only partnered labels would leave the last label unreachable.
TEST_F(Labels, TotalCountsUnpartneredLabelsSoTheLastIsReachable)
{
    auto req = labels_req(MAP_TWO_FILES, 1);
    DbLabelsOut out;
    EXPECT_EQ(page(req.get(), &out), (std::vector<std::string>{"W", "X", "Y", "Z"}));
    ASSERT_EQ(out.total, 4);
    // The window includes its start and excludes its end, so with a total of 4 it is 3 to 4 and
    // holds the last label alone.
    req->start = (int32_t)out.total - 1;
    req->end = (int32_t)out.total;
    EXPECT_EQ(page(req.get(), &out), std::vector<std::string>{"Z"});
}

TEST_F(Labels, ARememberedTotalSavesAStatementUntilTheDataChanges)
{
    auto req = labels_req(MAP_TWO_FILES, 0, 0, 3);
    DbLabelsOut out;
    page(req.get(), &out);
    // Taken after the first page, whose run builds what later pages reuse; only the statements of
    // the next call are counted.
    int32_t before = db_->duck_ctx.exec_count;
    req->start = 3;
    req->end = 6;
    EXPECT_EQ(page(req.get(), &out), (std::vector<std::string>{"Cherry", "Date", "Elder"}));
    EXPECT_EQ(db_->duck_ctx.exec_count - before, 1);  // the page alone
    EXPECT_EQ(out.total, 10);
    EXPECT_EQ(db_->duck_ctx.count_hits, 1u);

    // Moving the dataset generation stands in for a change of data. Whatever was remembered under
    // the old generation must not be used again, even though the total comes out as 10 once more.
    __atomic_add_fetch(&db_->dataset_generation, 1, __ATOMIC_ACQ_REL);
    before = db_->duck_ctx.exec_count;
    page(req.get(), &out);
    EXPECT_EQ(db_->duck_ctx.exec_count - before, 5);  // probe (column types, counts), table, count, page
    EXPECT_EQ(out.total, 10);
}

TEST_F(Labels, WindowsAndPins)
{
    auto all = labels_req(MAP_TWO_FILES, 0);
    DbLabelsOut out;
    std::vector<std::string> labels = page(all.get(), &out);
    std::vector<uint64_t> high;  // hashes from 2^63 up read negative as signed values
    std::vector<std::string> high_labels;
    for (uint64_t i = 0; i < out.count; i++)
        if (out.items[i].hash >= (1ull << 63) && out.items[i].db_index >= 2) {
            // Only labels from position 2 on are collected, so none of them lies in the window 0
            // to 2 used below and a pinned label can't also come from the window.
            high.push_back(out.items[i].hash);
            high_labels.push_back(out.items[i].label);
        }
    // The cases below read the first entry, so the sample data has to contain at least one such
    // hash.
    ASSERT_FALSE(high.empty());

    struct Case {
        const char* name;
        int32_t start, end;
        std::vector<uint64_t> pins;
        std::vector<std::string> want;
    };
    // Pinned labels outside the window follow it in position order, and the list was gathered in
    // that same order.
    std::vector<std::string> window_and_high = {labels[0], labels[1]};
    window_and_high.insert(window_and_high.end(), high_labels.begin(), high_labels.end());
    const Case cases[] = {
        {"empty window without pins", 5, 5, {}, {}},
        {"inverted window without pins", 6, 2, {}, {}},
        {"empty window with a pin", 5, 5, {high[0]}, {high_labels[0]}},
        {"pins outside the window, in position order", 0, 2, high, window_and_high},
        {"a pin matching nothing", 0, 1, {12345}, {labels[0]}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty or inverted window is valid and yields nothing by itself; pins are added
        // regardless of the window.
        auto req = labels_req(MAP_TWO_FILES, 0, c.start, c.end);
        req->pinned_hashes = c.pins.data();
        req->pinned_count = c.pins.size();
        EXPECT_EQ(page(req.get(), &out), c.want);
    }

    // More pins than fit as parameters go through a table.
    std::vector<uint64_t> many;
    // The 300 made-up hashes match no label, and the real one comes last, so it is found only if
    // the whole list gets through. The window is empty, so the one label returned can only come
    // from its pin.
    for (uint64_t i = 0; i < 300; i++) many.push_back(0x9000000000000000ull + i);
    many.push_back(high[0]);
    auto req = labels_req(MAP_TWO_FILES, 0, 0, 0);
    req->pinned_hashes = many.data();
    req->pinned_count = many.size();
    EXPECT_EQ(page(req.get(), &out), std::vector<std::string>{high_labels[0]});
}

// Number labels: the partner test hashes the typed column, as the table does.
TEST_F(Labels, NonMatchingOnNumberLabels)
{
    auto req = labels_req(MAP_NUMBER_LABELS, 0);
    DbFilter f = filter(cols_, "col", "X");
    req->filters[0] = f;
    req->filter_count = 1;
    DbLabelsOut out;
    // The filter drops no label here; it only decides which ones have a matching partner.
    EXPECT_EQ(page(req.get(), &out), (std::vector<std::string>{"101.0", "102.0", "105.0", "108.0"}));
    for (uint64_t i = 0; i < out.count; i++) EXPECT_EQ(out.items[i].non_matching, 0) << "off without the flag";

    req->show_non_matching[0] = 1;
    EXPECT_EQ(page(req.get(), &out), (std::vector<std::string>{"101.0", "102.0", "105.0", "108.0"}));
    std::vector<int> flags;
    for (uint64_t i = 0; i < out.count; i++) flags.push_back(out.items[i].non_matching);
    // 101.0 and 105.0 have a partner under X, while 102.0 and 108.0 do not. If the partner test
    // hashed the text instead of the number, the matching labels would be flagged too.
    EXPECT_EQ(flags, (std::vector<int>{0, 1, 0, 1}));
}

// A state filter set for one axis only: that axis's page loses (or, with show-non-matching,
// flags) the labels without the state; the other axis's page is whole and unflagged, W (no
// partner row) included.
TEST_F(Labels, AStateFilterOnOneAxisLeavesTheOtherAxisPageAlone)
{
    assign_state("Banana", "s1");  // a row label
    assign_state("Y", "s1");       // a column label
    const std::vector<std::string> rows = {" apple ", "Apple", "Banana", "Cherry", "Date", "Elder",
                                           "Fig",     "Grape", "Honeydew", "Zucchini"};
    const std::vector<std::string> cols = {"W", "X", "Y", "Z"};
    struct Case {
        const char* name;
        uint8_t apply_rows, apply_cols;
        std::vector<std::string> want_rows, want_cols;  // pages without show-non-matching
        std::vector<std::string> flagged_rows, flagged_cols;  // non-matching with it
    };
    // The filtered axis shrinks to its one label with the state, and with the flag on it marks all
    // the others: nine of ten rows, or three of four columns. The unfiltered axis is expected
    // whole and unflagged both times.
    const Case cases[] = {
        {"rows only", 1, 0, {"Banana"}, cols, {" apple ", "Apple", "Cherry", "Date", "Elder", "Fig", "Grape", "Honeydew",
                                               "Zucchini"}, {}},
        {"columns only", 0, 1, rows, {"Y"}, {}, {"W", "X", "Z"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (uint8_t axis = 0; axis < 2; axis++) {
            SCOPED_TRACE(axis ? "column page" : "row page");
            auto req = labels_req(MAP_TWO_FILES, axis);
            req->state_filter.active = 1;
            // Which axis is filtered is separate from which axis is being paged, so each case is
            // run for both pages.
            req->state_filter.apply_rows = c.apply_rows;
            req->state_filter.apply_cols = c.apply_cols;
            req->state_filter.state_ids[0] = "s1";
            req->state_filter.count = 1;
            DbLabelsOut out;
            EXPECT_EQ(page(req.get(), &out), axis ? c.want_cols : c.want_rows);

            // The flag is set for both axes so that an unfiltered page has the chance to show a
            // wrong mark.
            req->show_non_matching[0] = req->show_non_matching[1] = 1;
            EXPECT_EQ(page(req.get(), &out), axis ? cols : rows) << "every label stays";
            std::vector<std::string> flagged;
            for (uint64_t i = 0; i < out.count; i++)
                if (out.items[i].non_matching) flagged.push_back(out.items[i].label);
            EXPECT_EQ(flagged, axis ? c.flagged_cols : c.flagged_rows);
        }
    }
}

TEST_F(Labels, ValuesOnlyListsPartneredValuesInOrderWithoutTotal)
{
    // The window covers one label, yet four are expected: this mode ignores the window as well as
    // the exclusions and leaves the total at 0.
    auto req = labels_req(MAP_TWO_FILES, 0, 0, 1);
    req->values_only = 1;
    const char* excluded[] = {"Apple"};
    req->row_excluded = excluded;  // no effect on this mode
    req->row_excluded_count = 1;
    DbLabelsOut out;
    EXPECT_EQ(page(req.get(), &out), (std::vector<std::string>{"Apple", "Banana", "Cherry", "Date"}));
    EXPECT_EQ(out.total, 0);
    EXPECT_EQ(out.items[0].hash, hash_of("Apple"));
}

// The values of a column read from one file list, for a matrix, only values that stand on a
// row with a key: a key that is missing, empty or made of space characters (a no-break space
// included) leaves its value out unless another row with a key holds it too, while a key that
// starts with a space or a non-ASCII letter is still a key. A number column lists each text
// once with its typed hash, also when 0 and -0 read alike as numbers.
TEST_F(Labels, ValuesOnlyOfOneFileLeaveOutValuesWithoutAKey)
{
    // Beta, Gamma and Delta stand only on rows whose key is missing or blank; the bytes C2 A0 are
    // a no-break space in UTF-8. Alpha has such a row too but also appears under k1 and k9. The
    // bytes C3 A9 are a non-ASCII letter, so Zeta has a key.
    std::string file = add_csv("keys.csv",
                               "key,name,amount\n"
                               "k1,Alpha,1\n"
                               ",Beta,2\n"
                               "   ,Gamma,3\n"
                               "\xC2\xA0,Delta,4\n"
                               ",Alpha,5\n"
                               " k6,Epsilon,0\n"
                               "\xC3\xA9,Zeta,-0\n"
                               "k8,,6\n"
                               "k9,Alpha,1\n",
                               "amount:1");
    struct Case {
        const char* name;
        const char* column;
        const char* common_key;
        uint8_t axis;
        uint8_t show_non_matching;
        const char* filter_value;  // a value filter on name
        std::vector<std::string> want;
    };
    // The number case follows from the keyed rows alone: 1, 0, -0, 6 and 1 give four texts, with
    // 1.0 listed once and -0.0 kept apart from 0.0. An empty name is listed last, and the filter
    // "alpha" finds "Alpha" because case is ignored.
    const Case cases[] = {
        {"matrix rows", "name", "key", 0, 0, nullptr, {"Alpha", "Epsilon", "Zeta", ""}},
        {"matrix columns, non-matching shown", "name", "key", 1, 1, nullptr, {"Alpha", "Epsilon", "Zeta", ""}},
        {"matrix under a filter", "name", "key", 0, 0, "alpha", {"Alpha"}},
        {"matrix of numbers", "amount", "key", 0, 0, nullptr, {"-0.0", "0.0", "1.0", "6.0"}},
        {"one file without a key", "name", "", 0, 0, nullptr, {"Alpha", "Beta", "Delta", "Epsilon", "Gamma", "Zeta", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DbLabelsReq req = {};
        req.user_id = user_.c_str();
        // Both axes read the same file and column, so the common key alone decides whether the key
        // rule applies; when it is empty, every value is listed.
        id_bytes(file, req.row_asset_id);
        id_bytes(file, req.col_asset_id);
        req.row_name = req.col_name = c.column;
        req.row_common_key = req.col_common_key = c.common_key;
        req.axis = c.axis;
        req.values_only = 1;
        req.show_non_matching[c.axis] = c.show_non_matching;
        if (c.filter_value) {
            req.filters[0] = filter(file, "name", c.filter_value);
            req.filter_count = 1;
        }
        DbLabelsOut out;
        EXPECT_EQ(page(&req, &out), c.want);
        for (uint64_t i = 0; i < out.count; i++) {
            // The hash has to be taken over the column's own type: a number's hash differs from
            // that of its text, and a label can only be matched by the typed one.
            std::string typed = std::string(c.column) == "amount" ? "'" + c.want[i] + "'::DOUBLE" : "'" + c.want[i] + "'::VARCHAR";
            // An empty value is stored as NULL, so its expected hash is that of NULL and not of an
            // empty text.
            if (c.want[i].empty()) typed = "NULL::VARCHAR";
            EXPECT_EQ(out.items[i].hash, std::stoull(duck_one("SELECT hash(" + typed + ")"))) << c.want[i];
        }
    }
}

TEST_F(Labels, SortOrders)
{
    struct Case {
        const char* name;
        int32_t type;
        uint8_t ascending;
        const char* attribute;
        std::vector<std::string> want;
    };
    // In the count case only Cherry differs from the rest, so ascending order moves it to the end
    // and the others fall back to label order. The column case asks for descending and still gets
    // ascending dates.
    const Case cases[] = {
        {"sum, descending", 1, 0, "amount",
         {"Cherry", "Banana", "Apple", "Elder", "Grape", "Honeydew", "Date", "Fig", " apple ", "Zucchini"}},
        {"count, ascending, ties by label", 3, 1, nullptr,
         {" apple ", "Apple", "Banana", "Date", "Elder", "Fig", "Grape", "Honeydew", "Zucchini", "Cherry"}},
        {"column value, direction ignored, empty value first", 5, 0, "date",
         {"Zucchini", "Apple", "Banana", "Cherry", " apple ", "Date", "Elder", "Fig", "Grape", "Honeydew"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto req = labels_req(MAP_TWO_FILES, 0);
        req->sort.sort_type = c.type;
        req->sort.ascending = c.ascending;
        req->sort.attribute = c.attribute;
        DbLabelsOut out;
        EXPECT_EQ(page(req.get(), &out), c.want);
        if (c.type == 1) {
            // The sum sort also returns the value it sorted by, here Cherry's 70 as the largest.
            EXPECT_EQ(out.items[0].value_sum, 70.0);
        }
    }
}

TEST_F(Labels, StateGroupSortPutsLabelsWithoutListedStatesLastAndBandsThem)
{
    // The groups follow the order of the listed states and not label order: Banana with s1 comes
    // before Date with s2. Fig's state is not in the list, so it is sorted among the labels
    // without one.
    assign_state("Date", "s2");
    assign_state("Banana", "s1");
    assign_state("Fig", "s9");  // not listed: counts as none
    sqlite_exec("INSERT INTO states (id, user_id, name) VALUES ('s1', '" + user_ + "', 'First')");
    auto req = labels_req(MAP_TWO_FILES, 0);
    req->sort.sort_type = 4;
    req->sort.state_ids[0] = "s1";
    req->sort.state_ids[1] = "s2";
    req->sort.state_ids[2] = "s3";  // no label: no band
    req->sort.state_count = 3;
    DbLabelsOut out;
    EXPECT_EQ(page(req.get(), &out), (std::vector<std::string>{"Banana", "Date", " apple ", "Apple", "Cherry", "Elder",
                                                               "Fig", "Grape", "Honeydew", "Zucchini"}));

    auto h = heading_req(MAP_TWO_FILES, 0);
    // The bands must use the page's own sort, because their positions point into that order.
    h->sort = req->sort;
    DbHeadingBandList bands;
    ASSERT_EQ(db_get_state_heading_positions(db_, &arena_, h.get(), &bands), 0);
    // Three states are listed, but s3 has no label and gets no band; the third band gathers the
    // labels without a listed state.
    ASSERT_EQ(bands.count, 3u);
    EXPECT_STREQ(bands.bands[0].name, "First");
    EXPECT_STREQ(bands.bands[1].name, "");  // s2 is not in the states table
    EXPECT_STREQ(bands.bands[2].name, "OTHER");
    // Banana and Date take positions 0 and 1, so the rest starts at 2 and holds the other 8 of the
    // 10 labels.
    EXPECT_EQ(bands.bands[2].first_pos, 2);
    EXPECT_EQ(bands.bands[2].count, 8);

    h->sort.state_count = 0;  // nothing to band: no table either
    // Counting the tables before and after shows that the early exit comes before any label table
    // is built.
    size_t tables = label_tables().size();
    ASSERT_EQ(db_get_state_heading_positions(db_, &arena_, h.get(), &bands), 0);
    EXPECT_EQ(bands.count, 0u);
    EXPECT_EQ(label_tables().size(), tables);
}

TEST_F(Labels, ParetoPositions)
{
    std::string shares = add_csv("pareto.csv", "key,name,amount\na,A,60\nb,B,30\nc,C,10\n", "amount:1");
    std::string zeros = add_csv("zeros.csv", "key,name,amount\na,A,0\nb,B,\n", "amount:1");
    struct Case {
        const char* name;
        const std::string* file;
        int32_t p1, p2, p3;
        std::vector<int64_t> want;
    };
    // The thresholds add up, and each position is the first label where the running share reaches
    // the sum so far. Shares 60/30/10 run to 60, 90 and 100; 50/30/20 asks for 50, 80 and 100,
    // giving 0, 1 and 2. 90/5/10 asks for 90, 95 and 105, giving 1, 2 and -1.
    const Case cases[] = {
        {"50/30/20 over 60/30/10", &shares, 50, 30, 20, {0, 1, 2}},
        {"a threshold above 100 is never reached", &shares, 90, 5, 10, {1, 2, -1}},
        {"sort values all 0 or NULL", &zeros, 10, 10, 10, {-1, -1, -1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = pareto_req(MAP_TWO_FILES, 0);
        // Only the row file and column are swapped; the rest of the request still comes from the
        // sample map.
        id_bytes(*c.file, p->row_asset_id);
        p->row_name = "name";
        p->sort.sort_type = 1;
        p->sort.attribute = "amount";
        p->p1 = c.p1;
        p->p2 = c.p2;
        p->p3 = c.p3;
        ParetoPositions out;
        ASSERT_EQ(db_get_pareto_positions(db_, &arena_, p.get(), &out), 0);
        EXPECT_EQ(std::vector<int64_t>(out.positions, out.positions + 3), c.want);
    }
}

TEST_F(Labels, GroupBandsStopAt256)
{
    // 256 is the most bands returned, so the two sizes sit on either side of the limit: the first
    // fits exactly and the second has one value too many.
    for (int n : {256, 257}) {  // distinct values, the empty one among them
        SCOPED_TRACE(n);
        std::string csv = "key,name,g\n";
        // Numbering from 1000 gives all group names the same length, so their text order equals
        // their numeric order.
        for (int i = 0; i < n - 1; i++) csv += "k" + std::to_string(i) + ",n" + std::to_string(i) + ",g" + std::to_string(1000 + i) + "\n";
        csv += "e,empty,\n";
        std::string id = add_csv("groups" + std::to_string(n) + ".csv", csv);
        auto h = heading_req(MAP_TWO_FILES, 0);
        id_bytes(id, h->row_asset_id);
        h->row_name = "name";
        h->sort.sort_type = 5;
        h->sort.attribute = "g";
        DbHeadingBandList bands;
        // Going over the limit is no error for the caller: the call still returns 0 and the only
        // sign is a message on stderr, so that output has to be captured around it.
        testing::internal::CaptureStderr();
        ASSERT_EQ(db_get_group_value_heading_positions(db_, &arena_, h.get(), &bands), 0);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(bands.count, 256u);
        EXPECT_STREQ(bands.bands[0].name, "(none)");  // the empty value sorts first
        // The empty group holds a single label at position 0, so the next band begins at 1.
        EXPECT_EQ(bands.bands[1].first_pos, 1);
        // The message has to appear for 257 values and stay away for exactly 256.
        EXPECT_EQ(err.find("has more than 256 distinct values") != std::string::npos, n == 257);
    }
}
