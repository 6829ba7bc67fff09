// ctest-labels: serve storage storagefix storagespeed datasurvival
#include "storage/db_serve.h"
#include "storage/db_serve_testing.h"

#include "queries/db_cells_label_cache.h"
#include "storage/db_file_records.h"
#include "storage/db_overlay.h"
#include "support/serve_fixture.h"

#include <gtest/gtest.h>
#include <string.h>

namespace {

using Strings = std::vector<std::string>;

class Serve : public ServeDbTest {
protected:
    void SetUp() override
    {
        ServeDbTest::SetUp();
        id_ = add_csv("sales.csv", "name,region,amount\nAlpha,North,10\nbeta,South,20\n Gamma ,North,x\n",
                      "amount:1");
    }
    int kind() { return serve_existing_kind(db_, serve_name(id_).c_str()); }
    std::string id_;
};

TEST_F(Serve, ViewWhileUneditedTableFromTheFirstEditViewAgainWithoutEdits)
{
    EXPECT_EQ(kind(), SERVE_KIND_VIEW);
    uint64_t gen = db_->dataset_generation;
    ASSERT_EQ(db_build_serve_table(db_, id_.c_str()), 0);
    EXPECT_EQ(kind(), SERVE_KIND_VIEW);
    EXPECT_EQ(db_->dataset_generation, gen + 1);

    ASSERT_EQ(db_delete_label_row(db_, id_.c_str(), "name", "beta"), 0);
    EXPECT_EQ(db_->dataset_generation, gen + 1);  // an overlay write alone changes no serve object
    EXPECT_EQ(serve_column(id_, "name").size(), 3u);  // and is invisible until the build
    ASSERT_EQ(db_build_serve_table(db_, id_.c_str()), 0);
    EXPECT_EQ(kind(), SERVE_KIND_TABLE);
    EXPECT_EQ(serve_column(id_, "name"), (Strings{"Alpha", " Gamma "}));

    // The last edit gone: the build drops the table and makes the view again.
    ASSERT_TRUE(duck_ok("DELETE FROM overlay_tombstones"));
    ASSERT_EQ(db_build_serve_table(db_, id_.c_str()), 0);
    EXPECT_EQ(kind(), SERVE_KIND_VIEW);
    EXPECT_EQ(serve_column(id_, "name").size(), 3u);
    EXPECT_EQ(db_->dataset_generation, gen + 3);
}

// The storage layer announces the rebuilt dataset; the query layer, registered by the
// fixture as at start-up, drops this thread's label tables built from it and no others.
TEST_F(Serve, BuildDropsTheCallersLabelTablesOfThatDatasetOnly)
{
    std::string other = add_csv("other.csv", "k\n1\n");
    uint8_t id[16], other_id[16];
    ASSERT_EQ(db_uuid_from_str(id_.c_str(), id), 0);
    ASSERT_EQ(db_uuid_from_str(other.c_str(), other_id), 0);
    LabelCacheSlot* slots = db_->duck_ctx.label_slots;
    std::string names[2];
    for (int i = 0; i < 2; i++) {
        slots[i].config_hash = 0x51 + (uint64_t)i;
        memcpy(slots[i].col_asset_id, i == 0 ? id : other_id, 16);
        char name[DB_LABEL_TABLE_NAME_CAP];
        db_cells_label_table_name(0, 0, slots[i].config_hash, name);
        names[i] = name;
        ASSERT_TRUE(duck_ok("CREATE TEMP TABLE " + names[i] + " (v INTEGER)"));
    }
    db_->duck_ctx.label_counts[3].labels_key = 9;

    ASSERT_EQ(db_build_serve_table(db_, id_.c_str()), 0);
    EXPECT_EQ(slots[0].config_hash, 0u);
    EXPECT_FALSE(duck_ok("SELECT * FROM " + names[0]));
    EXPECT_NE(slots[1].config_hash, 0u);
    EXPECT_TRUE(duck_ok("SELECT * FROM " + names[1]));
    EXPECT_EQ(db_->duck_ctx.label_counts[3].labels_key, 0u);  // remembered totals go with them
}

TEST_F(Serve, OverridesMatchExactlyOrNormalisedAndKeepTheColumnType)
{
    ASSERT_EQ(overlay_append_override(db_, id_.c_str(), "name", "gamma", "G", true, nullptr, nullptr, "t"), 0);
    ASSERT_EQ(overlay_append_override(db_, id_.c_str(), "name", "Beta", "never", false, nullptr, nullptr, "t"), 0);
    ASSERT_EQ(overlay_append_override(db_, id_.c_str(), "amount", "10.0", "15", false, nullptr, nullptr, "t"), 0);
    ASSERT_EQ(overlay_append_override(db_, id_.c_str(), "amount", "20.0", "25", false, nullptr, nullptr, "t"), 0);
    // A later override of the same value whose text is no number: the row keeps its value.
    ASSERT_EQ(overlay_append_override(db_, id_.c_str(), "amount", "20.0", "lots", false, nullptr, nullptr, "t"), 0);
    // A guard on a column that is not in the serve object is no guard.
    ASSERT_EQ(overlay_append_override(db_, id_.c_str(), "region", "North", "N", false, "ghost", "zzz", "t"), 0);
    ASSERT_EQ(db_build_serve_table(db_, id_.c_str()), 0);
    EXPECT_EQ(serve_column(id_, "name"), (Strings{"Alpha", "beta", "G"}));
    EXPECT_EQ(serve_column(id_, "amount"), (Strings{"15.0", "20.0", "NULL"}));
    EXPECT_EQ(serve_column(id_, "region"), (Strings{"N", "South", "N"}));
    EXPECT_EQ(duck_one("SELECT typeof(amount) FROM " + serve_name(id_) + " LIMIT 1"), "DOUBLE");
}

TEST_F(Serve, AddedColumnsAreNullInEveryIngestedRow)
{
    ASSERT_EQ(db_cell_add_column(db_, id_.c_str(), "due"), 0);
    ASSERT_EQ(db_register_asset_column(db_, id_.c_str(), "due", 2), 0);
    ASSERT_EQ(db_build_serve_table(db_, id_.c_str()), 0);
    EXPECT_EQ(kind(), SERVE_KIND_TABLE);
    EXPECT_EQ(duck_one("SELECT any_value(typeof(due)) || ':' || count(due) FROM " + serve_name(id_)), "DATE:0");
    ASSERT_EQ(db_insert_label_row(db_, id_.c_str(), "due", nullptr, "2024-02-29"), 0);
    ASSERT_EQ(db_build_serve_table(db_, id_.c_str()), 0);
    EXPECT_EQ(duck_one("SELECT max(due) FROM " + serve_name(id_)), "2024-02-29");
}

TEST_F(Serve, AuthoredValueThatDoesNotConvertIsReportedWithItsColumnAndLaterBuildsStillWork)
{
    ASSERT_EQ(db_insert_label_row(db_, id_.c_str(), "amount", nullptr, "plenty"), 0);
    ServeBuildReport report;
    ASSERT_EQ(db_build_serve_table_report(db_, id_.c_str(), &report), -2);
    EXPECT_STREQ(report.column, "amount");
    EXPECT_STREQ(report.value, "plenty");
    EXPECT_EQ(report.value_count, 1u);
    EXPECT_EQ(kind(), SERVE_KIND_TABLE);
    EXPECT_EQ(duck_one("SELECT count(*) FROM " + serve_name(id_) + " WHERE amount IS NULL"), "2");

    // The next edit still becomes visible.
    ASSERT_EQ(db_delete_label_row(db_, id_.c_str(), "name", "Alpha"), 0);
    EXPECT_EQ(db_build_serve_table(db_, id_.c_str()), -2);
    EXPECT_EQ(serve_column(id_, "name"), (Strings{"beta", " Gamma ", "NULL"}));
}

TEST_F(Serve, QuotesInNamesProduceAValidStatement)
{
    std::string id = add_csv("quotes.csv", "it's,\"say \"\"hi\"\"\"\nx,y\n");
    const char* single = "it's";
    const char* dbl = "say \"hi\"";
    ASSERT_EQ(overlay_append_override(db_, id.c_str(), single, "x", "x2", false, dbl, "y", "t"), 0);
    ASSERT_EQ(db_delete_key_stub_rows(db_, id.c_str(), dbl, single, "nothing"), 0);
    ASSERT_EQ(db_insert_label_row(db_, id.c_str(), single, dbl, "o'k"), 0);
    ASSERT_EQ(db_build_serve_table(db_, id.c_str()), 0);
    EXPECT_EQ(duck_rows("SELECT \"it's\", \"say \"\"hi\"\"\" FROM " + serve_name(id) + " ORDER BY row_number"),
              (std::vector<Strings>{{"x2", "y"}, {"o'k", "o'k"}}));
}

TEST_F(Serve, FailedBatchKeepsThePreviousServeObject)
{
    // A list column cannot be merged with the authored rows' text: the batch fails.
    std::string id = add_csv("lists.csv", "name\nq\n");
    ASSERT_TRUE(duck_ok("ALTER TABLE " + d_name(id) + " ADD COLUMN tags INTEGER[]"));
    ASSERT_EQ(db_insert_label_row(db_, id.c_str(), "tags", nullptr, "t"), 0);
    ServeBuildReport report;
    EXPECT_EQ(db_build_serve_table_report(db_, id.c_str(), &report), -1);
    EXPECT_NE(report.error[0], 0);
    EXPECT_STREQ(report.column, "tags");
    EXPECT_EQ(serve_existing_kind(db_, serve_name(id).c_str()), SERVE_KIND_VIEW);
    EXPECT_TRUE(duck_ok("SELECT 1"));  // the connection is out of the failed transaction

    std::string missing = "00000000-0000-4000-8000-000000000000";
    EXPECT_EQ(db_build_serve_table(db_, missing.c_str()), -1);
}

TEST_F(Serve, SqlPastTheCapacityFailsTheBuildAndKeepsTheView)
{
    // 63 registered columns whose names are mostly quotes of both kinds, each overridden and
    // tombstoned: the batch would pass SERVE_SQL_CAP.
    for (int i = 0; i < 63; i++) {
        std::string name = std::string(120, '\'') + std::string(120, '"') + std::to_string(1000 + i);
        ASSERT_EQ(db_register_asset_column(db_, id_.c_str(), name.c_str(), 0), 0);
        ASSERT_EQ(overlay_append_override(db_, id_.c_str(), name.c_str(), "a", "b", true, nullptr, nullptr, "t"), 0);
        ASSERT_EQ(db_delete_key_stub_rows(db_, id_.c_str(), name.c_str(), name.c_str(), "z"), 0);
    }
    ServeBuildReport report;
    EXPECT_EQ(db_build_serve_table_report(db_, id_.c_str(), &report), -1);
    EXPECT_STREQ(report.error, "compaction SQL exceeded SERVE_SQL_CAP");
    EXPECT_NE(report.column[0], 0);
    EXPECT_EQ(kind(), SERVE_KIND_VIEW);
    EXPECT_EQ(serve_column(id_, "name").size(), 3u);
}

TEST_F(Serve, BackfillGivesEveryDataFileItsView)
{
    std::string second = add_csv("two.csv", "k\n1\n");
    ASSERT_TRUE(duck_ok("DROP VIEW " + serve_name(second)));
    ASSERT_EQ(db_delete_label_row(db_, id_.c_str(), "name", "beta"), 0);
    ASSERT_EQ(db_build_serve_table(db_, id_.c_str()), 0);
    EXPECT_EQ(db_backfill_serve_views(db_), 0);
    EXPECT_EQ(serve_existing_kind(db_, serve_name(second).c_str()), SERVE_KIND_VIEW);
    EXPECT_EQ(kind(), SERVE_KIND_TABLE);  // an existing serve table is left as it is
    EXPECT_EQ(duck_one("SELECT k FROM " + serve_name(second)), "1");
    // An edited dataset that lost its serve object gets it back with its edits.
    ASSERT_TRUE(duck_ok("DROP TABLE " + serve_name(id_)));
    EXPECT_EQ(db_backfill_serve_views(db_), 0);
    EXPECT_EQ(kind(), SERVE_KIND_TABLE);
    EXPECT_EQ(serve_column(id_, "name"), (Strings{"Alpha", " Gamma "}));
}

// Edits committed whose build never ran (the process stopped in between): the start-up repair
// finds the serve object behind its overlay and rebuilds it, and leaves current ones alone.
TEST_F(Serve, BackfillRebuildsServeObjectsBehindTheirEdits)
{
    std::string second = add_csv("two.csv", "k\n1\n");
    ASSERT_EQ(db_delete_label_row(db_, id_.c_str(), "name", "beta"), 0);
    uint64_t gen = db_->dataset_generation;
    EXPECT_EQ(db_backfill_serve_views(db_), 0);
    EXPECT_EQ(kind(), SERVE_KIND_TABLE);
    EXPECT_EQ(serve_column(id_, "name"), (Strings{"Alpha", " Gamma "}));
    EXPECT_EQ(db_->dataset_generation, gen + 1);  // one build: the unedited file is current
    EXPECT_EQ(db_backfill_serve_views(db_), 0);
    EXPECT_EQ(db_->dataset_generation, gen + 1);  // and now this one is too

    // An edit gone without a build: fewer overlay rows than recorded.
    ASSERT_TRUE(duck_ok("DELETE FROM overlay_tombstones"));
    EXPECT_EQ(db_backfill_serve_views(db_), 0);
    EXPECT_EQ(kind(), SERVE_KIND_VIEW);
    EXPECT_EQ(serve_column(id_, "name").size(), 3u);
    EXPECT_EQ(serve_existing_kind(db_, serve_name(second).c_str()), SERVE_KIND_VIEW);
}

TEST_F(Serve, BuildInsideAnEditTransactionIsFatal)
{
    EXPECT_DEATH(
        {
            overlay_edit_begin(db_);
            (void)db_build_serve_table(db_, id_.c_str());
        },
        "db_build_serve_table: inside an overlay edit transaction");
}

}  // namespace

// ---- The joined build against one lookup per row ----------------------------------------------

TEST_F(Serve, JoinedOverridesAndTombstonesBuildTheSameTableAsLookupsPerRow)
{
    std::string id = add_csv("mixed.csv",
                             "name,region,amount,day\nAlpha,North,10,2024-01-01\nbeta,South,20,2024-01-02\n"
                             " Gamma ,North,x,\nDelta,,30,2024-01-04\nalpha,East,10,2024-01-05\n,West,40,2024-01-06\n",
                             "amount:1,day:2");
    ASSERT_EQ(db_insert_label_row(db_, id.c_str(), "name", nullptr, "Zed"), 0);
    auto ov = [&](const char* col, const char* key, const char* value, bool norm, const char* gcol, const char* gkey) {
        auto lit = [](const char* t) { return t ? "'" + std::string(t) + "'" : std::string("NULL"); };
        ASSERT_TRUE(duck_ok("INSERT INTO overlay_value_overrides (asset_id, col_name, match_key, new_value, norm_match, "
                            "guard_col, guard_key) VALUES ('" + id + "', " + lit(col) + ", " + lit(key) + ", " +
                            lit(value) + ", " + (norm ? "TRUE" : "FALSE") + ", " + lit(gcol) + ", " + lit(gkey) + ")"));
    };
    auto tomb = [&](const char* col, const char* key, bool norm, bool stub, const char* opp) {
        ASSERT_TRUE(duck_ok("INSERT INTO overlay_tombstones (asset_id, col_name, match_key, norm_match, stub_only, "
                            "opp_label_column) VALUES ('" + id + "', '" + col + "', '" + key + "', " +
                            (norm ? "TRUE" : "FALSE") + ", " + (stub ? "TRUE" : "FALSE") + ", " +
                            (opp ? "'" + std::string(opp) + "'" : std::string("NULL")) + ")"));
    };
    ov("name", "Alpha", "A1", false, nullptr, nullptr);
    ov("name", "alpha", "A2", true, nullptr, nullptr);         // later: wins over A1 on "Alpha"
    ov("name", "Alpha", "A3", false, "region", "South");       // guarded off on the North row
    ov("name", "beta", "B0", false, nullptr, nullptr);
    ov("name", "beta", "B1", false, "region", "South");
    ov("name", "beta", nullptr, false, nullptr, nullptr);      // latest and empty: beta keeps its name
    ov("name", "zed", "Z!", true, nullptr, nullptr);           // an authored row
    ov("region", "north", "N!", true, "nosuch", "x");          // guard column absent: unguarded
    ov("amount", "10.0", "ten", false, nullptr, nullptr);      // does not convert: own value kept
    ov("amount", "20.0", "$25", false, nullptr, nullptr);
    ov("amount", "20.0", "25", false, nullptr, nullptr);
    ov("day", "2024-01-02", "2024-02-02", false, nullptr, nullptr);
    tomb("name", "delta", true, false, nullptr);
    tomb("region", "South", false, true, "name");              // stub: the row has a name, stays
    tomb("region", "west", true, true, "name");                // stub of the row without a name
    tomb("name", " Gamma ", false, true, "nosuch");            // stub without its column: never
    tomb("region", "East", false, false, nullptr);

    ASSERT_EQ(db_build_serve_table_per_row_lookups(db_, id.c_str()), 0);
    ASSERT_TRUE(duck_ok("CREATE TABLE reference AS SELECT * FROM " + serve_name(id)));
    ASSERT_EQ(db_build_serve_table(db_, id.c_str()), 0);
    auto shape = [&](const std::string& t) {
        return duck_rows("SELECT column_name, data_type FROM information_schema.columns WHERE table_name = '" + t +
                         "' ORDER BY ordinal_position");
    };
    EXPECT_EQ(shape(serve_name(id)), shape("reference"));
    std::string ordered = " ORDER BY row_number";
    EXPECT_EQ(duck_rows("SELECT * FROM " + serve_name(id) + ordered), duck_rows("SELECT * FROM reference" + ordered));
    EXPECT_EQ(duck_rows("SELECT name, region, amount, day FROM " + serve_name(id) + ordered),
              (std::vector<Strings>{{"A2", "N!", "10.0", "2024-01-01"},
                                    {"beta", "South", "25.0", "2024-02-02"},
                                    {" Gamma ", "N!", "NULL", "NULL"},
                                    {"Z!", "NULL", "NULL", "NULL"}}));
}
