// ctest-labels: usertables db
#include "queries/db_query_map_value_prefs.h"

#include "support/map_db_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Checks the per-user, per-map display keys, view flag and object presets through their query
// calls. The helpers read a whole list back as strings, so a test writes through one call and then
// compares the state that results. A bulk write with one bad entry is checked both by its return
// code and by reading the list again, which shows that the good entries before it left no rows.
class ValuePrefs : public MapDbTest {
protected:
    std::vector<std::string> keys(const char* count_sql, const char* select_sql)
    {
        DbMapKeyListReq req = {user_.c_str(), "map-1"};
        DbMapKeyList out = {};
        // ASSERT macros need a void function, so a failure is only recorded here and the loop
        // below still runs on the zeroed list.
        EXPECT_EQ(mvp_list_keys(db_, &arena_, count_sql, select_sql, &req, &out), 0);
        std::vector<std::string> v;
        for (uint64_t i = 0; i < out.count; i++) v.push_back(std::string(out.keys[i].text, out.keys[i].len));
        return v;
    }
    std::vector<std::string> display() { return keys(MVP_DISPLAY_KEYS_COUNT_SQL, MVP_DISPLAY_KEYS_SELECT_SQL); }
    std::vector<std::string> presets()
    {
        DbMapKeyListReq req = {user_.c_str(), "map-1"};
        MapObjectPresetList out = {};
        EXPECT_EQ(db_list_map_object_presets(db_, &arena_, &req, &out), 0);
        std::vector<std::string> v;
        // Packs a preset into one string, such as "task/due/1" for label, value name and kind, so
        // a whole list compares in one line.
        for (uint64_t i = 0; i < out.count; i++)
            v.push_back(std::string(out.items[i].object_label) + "/" + out.items[i].value_name + "/" +
                        std::to_string(out.items[i].value_kind));
        return v;
    }
};

TEST_F(ValuePrefs, DisplayKeysAreOrderedUniqueAndTheBulkIsAllOrNothing)
{
    EXPECT_TRUE(display().empty());
    // The repeated "alpha" must also return 0 yet add no second row, and adding "zeta" first shows
    // that the list is sorted rather than in insertion order.
    for (const char* k : {"zeta", "alpha", "alpha"}) {
        DbMapKeyReq req = {user_.c_str(), "map-1", k};
        ASSERT_EQ(mvp_key_op(db_, &arena_, MVP_DISPLAY_KEY_ADD_SQL, &req), 0);
    }
    EXPECT_EQ(display(), (std::vector<std::string>{"alpha", "zeta"}));
    // Removing a key that was never added counts as success.
    DbMapKeyReq gone = {user_.c_str(), "map-1", "never"};
    EXPECT_EQ(mvp_key_op(db_, &arena_, MVP_DISPLAY_KEY_REMOVE_SQL, &gone), 0);
    gone.user_id = "bad";
    EXPECT_EQ(mvp_key_op(db_, &arena_, MVP_DISPLAY_KEY_REMOVE_SQL, &gone), -2);
    // The empty third key comes after two good ones, so a partial write would show up as b1 and
    // b2.
    const char* bulk[] = {"b1", "b2", "", "b4"};
    DbMapKeysReq breq = {user_.c_str(), "map-1", bulk, 4};
    uint8_t out = 9;
    EXPECT_EQ(db_set_map_display_value_keys_bulk(db_, &arena_, &breq, &out), -2);
    EXPECT_EQ(out, 0);
    EXPECT_EQ(display(), (std::vector<std::string>{"alpha", "zeta"}));
    breq.count = 2;
    ASSERT_EQ(db_set_map_display_value_keys_bulk(db_, &arena_, &breq, &out), 0);
    EXPECT_EQ(display(), (std::vector<std::string>{"alpha", "b1", "b2", "zeta"}));
    // Another user's keys of the same map are not listed; the value presets table starts empty.
    breq.user_id = other_user_.c_str();
    ASSERT_EQ(db_set_map_display_value_keys_bulk(db_, &arena_, &breq, &out), 0);
    // display() still asks for the first user; a list that ignored the user would show b1 and b2
    // twice.
    EXPECT_EQ(display().size(), 4u);
    EXPECT_TRUE(keys(MVP_VALUE_PRESETS_COUNT_SQL, MVP_VALUE_PRESETS_SELECT_SQL).empty());
}

TEST_F(ValuePrefs, ViewMetaFlagReadsZeroUntilWritten)
{
    DbMapKeyListReq get = {user_.c_str(), "map-1"};
    uint8_t flag = 9;
    ASSERT_EQ(db_get_map_value_view_meta(db_, &arena_, &get, &flag), 0);
    EXPECT_EQ(flag, 0);
    // Writing 0 after 1 shows that a stored flag is overwritten.
    for (uint8_t v : {1, 0}) {
        DbMapValueViewMetaReq set = {user_.c_str(), "map-1", v};
        uint8_t ok = 0;
        ASSERT_EQ(db_set_map_value_view_meta(db_, &arena_, &set, &ok), 0);
        ASSERT_EQ(db_get_map_value_view_meta(db_, &arena_, &get, &flag), 0);
        EXPECT_EQ(flag, v);
    }
}

TEST_F(ValuePrefs, PresetOpsUpsertDeleteByLabelAndUndoOnAnEmptyLabel)
{
    // The last op repeats task/due with kind 1 in place of 2, so four ops leave three rows.
    std::vector<MapObjectPresetOp> ops = {{0, "task", "due", 2}, {0, "task", "owner", 0}, {2, "bug", "sev", 1},
                                          {0, "task", "due", 1}};
    DbMapObjectPresetOpsReq req = {user_.c_str(), "map-1", ops.data(), (uint32_t)ops.size()};
    uint8_t out = 0;
    ASSERT_EQ(db_apply_map_object_preset_ops(db_, &arena_, &req, &out), 0);
    EXPECT_EQ(presets(), (std::vector<std::string>{"bug/sev/1", "task/due/1", "task/owner/0"}));
    // The delete is valid and runs with a null value name, but the empty label after it refuses
    // the whole batch, so all three presets stay.
    std::vector<MapObjectPresetOp> more = {{MAP_OBJECT_PRESET_OP_DELETE_LABEL, "task", nullptr, 0}, {0, "", "x", 0}};
    req.ops = more.data();
    req.count = 2;
    EXPECT_EQ(db_apply_map_object_preset_ops(db_, &arena_, &req, &out), -2);
    EXPECT_EQ(presets().size(), 3u);
    req.count = 1;
    ASSERT_EQ(db_apply_map_object_preset_ops(db_, &arena_, &req, &out), 0);
    EXPECT_EQ(presets(), (std::vector<std::string>{"bug/sev/1"}));
    req.user_id = "bad";
    EXPECT_EQ(db_apply_map_object_preset_ops(db_, &arena_, &req, &out), -2);
    // No refused call may leave a transaction open.
    EXPECT_EQ(db_->tx_depth, 0);
}

}  // namespace
