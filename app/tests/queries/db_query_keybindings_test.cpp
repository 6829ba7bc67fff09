// ctest-labels: wiring db
#include "queries/db_query_keybindings.h"
#include "support/db_fixture.h"

#include <gtest/gtest.h>

using KeybindingsQuery = DbTest;

// Writes bindings through the upsert and by direct SQL, then loads them into a caller's array
// indexed by id. Ids outside the 21 entries, 25 and -3 here, are passed over, and entries without
// a row keep what the caller put there.
TEST_F(KeybindingsQuery, RowsFillTheirEntriesAndTheRestKeepTheCallersValues)
{
    ASSERT_EQ(db_keybindings_upsert(db_, 2, 'K', 1), 0);
    ASSERT_EQ(db_keybindings_upsert(db_, 2, 'L', 3), 0) << "a second write replaces the row";
    ASSERT_EQ(db_keybindings_upsert(db_, 25, 'Q', 0), 0);
    ASSERT_EQ(db_keybindings_upsert(db_, 0, 0x10000 + 'J', 0x20002), 0);
    // Direct SQL is needed for this row because the upsert aborts on a negative id.
    ASSERT_EQ(db_sqlite_exec(db_, "INSERT INTO keybindings (id, keycode, mods) VALUES (-3, 1, 1);"), 0);

    KeyBinding table[21];
    for (KeyBinding& b : table) b = {7, 7};
    ASSERT_EQ(db_keybindings_load_all(db_, table, 21), 0);
    EXPECT_EQ(table[2].keycode, 'L');
    EXPECT_EQ(table[2].mods, 3);
    EXPECT_EQ(table[0].keycode, 'J') << "low 16 bits";
    EXPECT_EQ(table[0].mods, 2);
    for (int i : {1, 3, 20}) {
        EXPECT_EQ(table[i].keycode, 7) << i;
        EXPECT_EQ(table[i].mods, 7) << i;
    }
    EXPECT_DEATH(db_keybindings_load_all(db_, table, 0), "db_keybindings_load_all: out_cap must be > 0");
    EXPECT_DEATH(db_keybindings_upsert(db_, -1, 1, 1), "db_keybindings_upsert: negative id");
}
