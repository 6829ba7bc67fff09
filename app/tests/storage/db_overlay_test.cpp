// ctest-labels: serve storage
#include "storage/db_overlay.h"

#include "storage/db_serve.h"
#include "support/serve_fixture.h"

#include <gtest/gtest.h>

namespace {

class Overlay : public ServeDbTest {
protected:
    void SetUp() override
    {
        ServeDbTest::SetUp();
        id_ = add_csv("fruit.csv", "name,code,price\nA,a1,1\nB,b1,2\nX,x1,3\n", "price:1");
    }
    void rebuild() { ASSERT_EQ(db_build_serve_table(db_, id_.c_str()), 0); }
    std::string count(const std::string& table)
    {
        return duck_one("SELECT count(*) FROM " + table + " WHERE asset_id = '" + id_ + "'");
    }
    std::string id_;
};

using Strings = std::vector<std::string>;

TEST_F(Overlay, RenameChainsAToBToCUnderOneMatchKey)
{
    ASSERT_EQ(overlay_append_override(db_, id_.c_str(), "name", "A", "B", false, nullptr, nullptr, "t"), 0);
    rebuild();
    EXPECT_EQ(serve_column(id_, "name"), (Strings{"B", "B", "X"}));
    ASSERT_EQ(overlay_append_override(db_, id_.c_str(), "name", "B", "C", false, nullptr, nullptr, "t"), 0);
    rebuild();
    // The second rename takes the first one's match key, so one key is in effect; the row
    // that held B from the start is not touched by it.
    EXPECT_EQ(duck_one("SELECT count(DISTINCT match_key) || ':' || max(match_key) FROM overlay_value_overrides"), "1:A");
    EXPECT_EQ(serve_column(id_, "name"), (Strings{"C", "B", "X"}));
}

TEST_F(Overlay, DeleteThenAddAgainUndeletes)
{
    ASSERT_EQ(db_delete_label_row(db_, id_.c_str(), "name", "X"), 0);
    // A stub tombstone of the key, stored in normalised form, goes too when the added value
    // matches it after lower(trim()).
    ASSERT_EQ(db_delete_key_stub_rows(db_, id_.c_str(), "code", "name", " X1 "), 0);
    rebuild();
    EXPECT_EQ(serve_column(id_, "name"), (Strings{"A", "B"}));

    ASSERT_EQ(db_insert_label_row(db_, id_.c_str(), "name", nullptr, "X"), 0);
    ASSERT_EQ(db_insert_label_row(db_, id_.c_str(), nullptr, "code", "x1"), 0);
    rebuild();
    EXPECT_EQ(count("overlay_tombstones"), "0");
    // The ingested X is back, beside the two authored rows.
    EXPECT_EQ(duck_one("SELECT count(*) FROM " + serve_name(id_) + " WHERE name = 'X'"), "2");
    EXPECT_EQ(duck_one("SELECT count(*) FROM " + serve_name(id_)), "5");
}

TEST_F(Overlay, TombstonesOfValuesThatWereNeverThereRemoveNothing)
{
    ASSERT_EQ(db_delete_label_row(db_, id_.c_str(), "name", "Nope"), 0);
    ASSERT_EQ(db_delete_label_row(db_, id_.c_str(), "name", "a"), 0);  // exact: A stays
    ASSERT_EQ(db_delete_label_row(db_, id_.c_str(), "no_such_column", "A"), 0);
    // A stub tombstone whose opposite label column is not a serve column removes nothing.
    ASSERT_EQ(db_delete_key_stub_rows(db_, id_.c_str(), "code", "no_such_label", "a1"), 0);
    rebuild();
    EXPECT_EQ(serve_column(id_, "name"), (Strings{"A", "B", "X"}));
    EXPECT_EQ(duck_one("SELECT count(*) FROM " + d_name(id_)), "3");
}

TEST_F(Overlay, StubTombstoneRemovesOnlyKeyOnlyRows)
{
    // An authored key-only row for a1 beside the ingested row A that carries a1 and a name.
    ASSERT_EQ(db_insert_label_row(db_, id_.c_str(), nullptr, "code", "a1"), 0);
    rebuild();
    EXPECT_EQ(duck_one("SELECT count(*) FROM " + serve_name(id_) + " WHERE code = 'a1'"), "2");
    ASSERT_EQ(db_delete_key_stub_rows(db_, id_.c_str(), "code", "name", "  A1 "), 0);
    rebuild();
    EXPECT_EQ(duck_one("SELECT string_agg(name || '/' || code, ',' ORDER BY row_number) FROM " + serve_name(id_)),
              "A/a1,B/b1,X/x1");
}

TEST_F(Overlay, AuthoredRowsAreNumberedAboveTheBaseByLatestSeq)
{
    ASSERT_EQ(db_insert_label_row(db_, id_.c_str(), "name", nullptr, "a-row"), 0);
    ASSERT_EQ(db_insert_label_row(db_, id_.c_str(), "name", nullptr, "b-row"), 0);
    ASSERT_EQ(db_insert_label_row(db_, id_.c_str(), "name", nullptr, "  A-ROW"), 0);  // same row_key, later
    rebuild();
    auto rows = duck_rows("SELECT row_number, name FROM " + serve_name(id_) + " WHERE row_number >= " +
                          std::to_string(AUTHORED_ROW_BASE) + " ORDER BY row_number");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], (Strings{"4611686018427387905", "b-row"}));
    EXPECT_EQ(rows[1], (Strings{"4611686018427387906", "  A-ROW"}));
    EXPECT_EQ(duck_one("SELECT max(row_number) FROM " + serve_name(id_) + " WHERE row_number < " +
                       std::to_string(AUTHORED_ROW_BASE)),
              "3");
}

TEST_F(Overlay, KeyRenameGuardedByLabelOnANumberKey)
{
    // The key column here is a number: the count must compare it as text, as the serve build
    // does, instead of failing into "no rows".
    ASSERT_EQ(db_insert_label_row(db_, id_.c_str(), "name", nullptr, "Z"), 0);
    int64_t changed = -1;
    ASSERT_EQ(db_update_label_key_where_label(db_, id_.c_str(), "price", "name", "2", "20", &changed), 0);
    EXPECT_EQ(changed, 0);  // no row is labelled "2"
    ASSERT_EQ(db_update_label_key_where_label(db_, id_.c_str(), "code", "name", "B", "bee", &changed), 0);
    EXPECT_EQ(changed, 0);  // B's code is b1, not B
    ASSERT_EQ(overlay_append_override(db_, id_.c_str(), "code", "b1", "B", false, nullptr, nullptr, "t"), 0);
    rebuild();
    ASSERT_EQ(db_update_label_key_where_label(db_, id_.c_str(), "code", "name", "B", "bee", &changed), 0);
    EXPECT_EQ(changed, 1);
    rebuild();
    EXPECT_EQ(serve_column(id_, "code"), (Strings{"a1", "bee", "x1", "NULL"}));
}

TEST_F(Overlay, DefaultNumberingMatchesThePrefixLiterally)
{
    struct Case {
        const char* name;
        std::vector<std::string> labels;
        const char* prefix;
        int64_t want;
    };
    const Case cases[] = {
        {"numbers and a word", {"Row 1", "Row 7", "Row x"}, "Row", 7},
        {"none", {"Other 4"}, "Row", 0},
        {"underscore is no wildcard", {"QX1 9", "Q_1 2"}, "Q_1", 2},
        {"percent is no wildcard", {"50% 3", "500 9", "50%x 8"}, "50%", 3},
        {"backslash stays itself", {"a\\b 5", "ab 6"}, "a\\b", 5},
        // The number starts after the prefix's characters, not its bytes.
        {"prefix beyond ASCII", {"Ряд 4", "Ряд 12", "Année 3"}, "Ряд", 12},
        {"accented prefix", {"Année 3", "Annee 8"}, "Année", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string col = std::string("col_") + std::to_string(&c - cases);
        for (const std::string& label : c.labels)
            ASSERT_EQ(db_insert_label_row(db_, id_.c_str(), col.c_str(), nullptr, label.c_str()), 0);
        EXPECT_EQ(db_overlay_added_default_max(db_, id_.c_str(), col.c_str(), c.prefix), c.want);
    }
}

TEST_F(Overlay, LabelRowAndItsTombstoneRemovalCommitTogether)
{
    ASSERT_EQ(db_delete_label_row(db_, id_.c_str(), "name", "X"), 0);
    // The second statement of the edit fails: the authored row must not stay behind.
    ASSERT_TRUE(duck_ok("DROP INDEX idx_overlay_tombstones; ALTER TABLE overlay_tombstones RENAME TO tombstones_away"));
    EXPECT_EQ(db_insert_label_row(db_, id_.c_str(), "name", nullptr, "X"), -1);
    EXPECT_EQ(count("overlay_added_rows"), "0");
    ASSERT_TRUE(duck_ok("ALTER TABLE tombstones_away RENAME TO overlay_tombstones"));
    EXPECT_EQ(overlay_edit_depth(), 0);

    // Several writes of one edit under the caller's transaction; an inner rollback undoes
    // all and the outer commit reports it.
    ASSERT_EQ(overlay_edit_begin(db_), 0);
    ASSERT_EQ(overlay_append_override(db_, id_.c_str(), "name", "A", "AA", false, nullptr, nullptr, "t"), 0);
    ASSERT_EQ(db_insert_label_row(db_, id_.c_str(), "name", nullptr, "N"), 0);
    ASSERT_EQ(overlay_edit_begin(db_), 0);
    ASSERT_EQ(overlay_edit_rollback(db_), 0);
    EXPECT_EQ(overlay_edit_commit(db_), -1);
    EXPECT_EQ(count("overlay_value_overrides") + count("overlay_added_rows"), "00");
    EXPECT_EQ(overlay_edit_depth(), 0);
}

TEST_F(Overlay, AuthoredAxisProbe)
{
    std::string id = add_csv("mixed.csv", "r,c\nx,  \ny,\n", "");
    EXPECT_EQ(db_mixed_map_authored_axis_probe(db_, id.c_str(), "r", "c"), 2);
    EXPECT_EQ(db_mixed_map_authored_axis_probe(db_, id.c_str(), "c", "r"), 1);
    EXPECT_EQ(db_mixed_map_authored_axis_probe(db_, id.c_str(), "r", "no_such"), 0);
    EXPECT_EQ(mixed_map_ingested_value_count(db_, id.c_str(), ""), -1);
    // Authored values do not count as ingested.
    ASSERT_EQ(db_insert_label_row(db_, id.c_str(), "c", nullptr, "added"), 0);
    ASSERT_EQ(db_build_serve_table(db_, id.c_str()), 0);
    EXPECT_EQ(mixed_map_ingested_value_count(db_, id.c_str(), "c"), 0);
}

TEST_F(Overlay, PreconditionsAreFatal)
{
    EXPECT_DEATH(db_insert_label_row(db_, id_.c_str(), nullptr, nullptr, "v"), "db_insert_label_row: no target column");
    EXPECT_DEATH(db_insert_label_row(db_, id_.c_str(), "a", "a", "v"), "label and key columns alias");
    EXPECT_DEATH(db_overlay_added_default_max(db_, id_.c_str(), "name", "0123456789012345678901234567890123"),
                 "prefix length out of range");
}

}  // namespace
