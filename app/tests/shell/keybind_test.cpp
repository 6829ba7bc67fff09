// ctest-labels: wiring shell testgaps readme
#include "shell/g3.h"
#include "shell/g3_testing.h"
#include "shell/keybind.h"
#include "shell/keybind_testing.h"
#include "support/db_fixture.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

// Turns a packed key into its display text. The 40 bytes matter: keybind_format aborts on a buffer
// it finds too small, and KeyNames shows 31 bytes refused.
static std::string fmt(uint32_t packed)
{
    char buf[40];
    keybind_format(packed, buf, sizeof buf);
    return buf;
}

// Builds a key press with every other event field zero. The modifiers are the window layer's
// SAPP_MODIFIER_ bits, not the KB_MOD_ bits that keybind_pack takes.
static SappEvent key(int code, uint32_t sapp_mods)
{
    SappEvent ev = {};
    ev.type = SAPP_EVENTTYPE_KEY_DOWN;
    ev.key_code = code;
    ev.modifiers = sapp_mods;
    return ev;
}

// The bindings are process-wide state and a second keybind_init aborts, so they are reset around
// every test. SetUp leaves keybind_init to the test, because some tests need to run it again after
// a reset.
class Keybind : public DbTest {
protected:
    void SetUp() override
    {
        DbTest::SetUp();
        g3_testing_reset();
        keybind_testing_reset();
        // Most bindings match nothing without a current workspace, so the tests start with one;
        // ModifiersMustMatchExactly clears it again to check that case.
        uuid_set(g3_context()->current_workspace_id, "11111111-1111-1111-1111-111111111111");
    }
    void TearDown() override
    {
        // Dropped before the base class takes the database down, since keybind_assign writes
        // through the database given to keybind_init.
        keybind_testing_reset();
        DbTest::TearDown();
    }
    std::string current(int id)
    {
        KeyBinding b = keybind_current(id);
        return fmt(keybind_pack(b.keycode, b.mods));
    }
};

TEST_F(Keybind, AFreshDatabaseHasEveryDefault)
{
    keybind_init(db_);
    // Indexed by action id, so the order is that of the ids and a new action needs an entry here:
    // a missing one would be a null pointer in the comparison below. Defaults may share a key:
    // Left stands at ids 0, 10 and 12.
    const char* want[KB_ACTION_COUNT] = {"Left", "Right", "Up", "Down", "=", "-", "Ctrl+N",
                                         "Escape", "Enter", "Ctrl+Shift+P", "Left", "Right", "Left", "Right",
                                         "Shift+Shift", "Ctrl+C", "Ctrl+V", "Ctrl+X", "Ctrl+A", "Ctrl+S", "F11"};
    for (int id = 0; id < KB_ACTION_COUNT; id++) {
        SCOPED_TRACE(keybind_describe(id));
        EXPECT_EQ(current(id), want[id]);
        // Ids 14 to 18 are Shift+Shift and the text-field keys Ctrl+C, Ctrl+V, Ctrl+X and Ctrl+A.
        EXPECT_EQ(keybind_is_read_only(id), id >= 14 && id <= 18);
    }
    EXPECT_STREQ(keybind_describe(KB_NEW_NOTE), "Create a note");
    EXPECT_DEATH(keybind_init(db_), "keybind_init: already initialised");
    // The ids run from 0 to 20, so 21 is the first one out of range.
    EXPECT_DEATH(keybind_describe(21), "keybind_describe: bad id");
}

TEST_F(Keybind, KeyNames)
{
    struct Case { uint32_t code, mods; const char* want; };
    // Modifiers print in a fixed order, and code 0 is "Unassigned" whatever modifiers come with
    // it. A key without a name falls back to its decimal code: SAPP_KEYCODE_KP_0 is 320, so adding
    // 5 gives "Key#325".
    const Case cases[] = {
        {'P', KB_MOD_CTRL | KB_MOD_SHIFT, "Ctrl+Shift+P"},
        {'K', KB_MOD_CTRL | KB_MOD_SHIFT | KB_MOD_ALT | KB_MOD_SUPER, "Ctrl+Shift+Alt+Super+K"},
        {0, KB_MOD_CTRL, "Unassigned"},
        {'7', 0, "7"},
        {SAPP_KEYCODE_SPACE, KB_MOD_ALT, "Alt+Space"},
        {SAPP_KEYCODE_GRAVE_ACCENT, 0, "`"},
        {SAPP_KEYCODE_BACKSLASH, 0, "\\"},
        {SAPP_KEYCODE_PAGE_DOWN, 0, "PageDown"},
        {SAPP_KEYCODE_CAPS_LOCK, 0, "CapsLock"},
        {SAPP_KEYCODE_F1, 0, "F1"},
        {SAPP_KEYCODE_F25, KB_MOD_SHIFT, "Shift+F25"},
        {SAPP_KEYCODE_RIGHT_CONTROL, 0, "Ctrl"},
        {SAPP_KEYCODE_RIGHT_SUPER, 0, "Super"},
        {SAPP_KEYCODE_KP_0 + 5, 0, "Key#325"},
        {SAPP_KEYCODE_MENU, KB_MOD_CTRL, "Ctrl+Key#348"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(fmt(keybind_pack((uint16_t)c.code, (uint16_t)c.mods)), c.want);
    }
    char small[31];
    EXPECT_DEATH(keybind_format(0, small, sizeof small), "keybind_format: out_cap too small");
}

TEST_F(Keybind, ModifiersMustMatchExactly)
{
    keybind_init(db_);
    SappEvent ctrl_n = key('N', SAPP_MODIFIER_CTRL);
    EXPECT_TRUE(keybind_matches(KB_NEW_NOTE, &ctrl_n));
    SappEvent both = key('N', SAPP_MODIFIER_CTRL | SAPP_MODIFIER_SHIFT);
    EXPECT_FALSE(keybind_matches(KB_NEW_NOTE, &both)) << "extra modifiers do not match";
    SappEvent with_buttons = key('N', SAPP_MODIFIER_CTRL | SAPP_MODIFIER_LMB);
    EXPECT_TRUE(keybind_matches(KB_NEW_NOTE, &with_buttons)) << "held mouse buttons are not modifiers";
    // Ctrl+C is exactly Copy's default, so only its being read-only can make the match fail.
    SappEvent copy = key('C', SAPP_MODIFIER_CTRL);
    EXPECT_FALSE(keybind_matches(KB_COPY, &copy)) << "read-only actions never match";
    EXPECT_FALSE(keybind_matches(KB_NEW_NOTE, nullptr));

    // Without a current workspace only Escape and Enter count.
    uuid_set(g3_context()->current_workspace_id, UUID_NONE_TEXT);
    SappEvent esc = key(SAPP_KEYCODE_ESCAPE, 0), left = key(SAPP_KEYCODE_LEFT, 0);
    EXPECT_TRUE(keybind_matches(KB_CLOSE_PANEL, &esc));
    // Left is still this action's key; the missing workspace alone turns the match down.
    EXPECT_FALSE(keybind_matches(KB_PAN_LEFT, &left));
    EXPECT_DEATH(keybind_matches(21, &esc), "keybind_matches: bad id");
}

TEST_F(Keybind, AssignRefusesAKeyInUseAndIgnoresReadOnlyOnes)
{
    keybind_init(db_);
    int other = -1;
    EXPECT_FALSE(keybind_assign(KB_PAN_LEFT, keybind_pack('N', KB_MOD_CTRL), &other));
    EXPECT_EQ(other, KB_NEW_NOTE);
    // A refused assignment leaves the target's old key in place.
    EXPECT_EQ(current(KB_PAN_LEFT), "Left");
    // Left is held by ids 0, 10 and 12 at this point, and the lowest is reported.
    EXPECT_FALSE(keybind_assign(KB_PAN_UP, keybind_pack(SAPP_KEYCODE_LEFT, 0), &other));
    EXPECT_EQ(other, KB_PAN_LEFT) << "the first holder in id order";
    // The out pointer for the holder is optional, even when there is a conflict.
    EXPECT_FALSE(keybind_assign(KB_PAN_UP, keybind_pack(SAPP_KEYCODE_LEFT, 0), nullptr));
    EXPECT_TRUE(keybind_assign(KB_PAN_LEFT, keybind_pack('C', KB_MOD_CTRL), &other)) << "Copy is read-only";
    // Its old key now belongs to the first of the panels' actions that shared it by default.
    EXPECT_FALSE(keybind_assign(KB_PAN_LEFT, keybind_pack(SAPP_KEYCODE_LEFT, 0), &other));
    EXPECT_EQ(other, KB_STATE_PREV_SEGMENT);
    // The search for a holder passes over the target itself, so assigning the key it already has
    // succeeds.
    EXPECT_TRUE(keybind_assign(KB_PAN_LEFT, keybind_pack('C', KB_MOD_CTRL), &other)) << "its own key again";
    // A key in use is an ordinary answer, returned as false; a read-only target or keycode 0 is a
    // caller's error and aborts.
    EXPECT_DEATH(keybind_assign(KB_COPY, keybind_pack('K', 1), nullptr), "keybind_assign: target is read-only");
    EXPECT_DEATH(keybind_assign(KB_PAN_LEFT, keybind_pack(0, 1), nullptr), "keycode 0 reserved for unassigned");
}

// A key is in use only with the same modifiers: Ctrl+N belongs to "Create a note"; N alone,
// Ctrl+Shift+N and Alt+N are other keys.
TEST_F(Keybind, AKeyIsInUseOnlyWithTheSameModifiers)
{
    keybind_init(db_);
    struct Case {
        const char* name;
        int id;
        uint16_t mods;
        int conflict;  // -1: assigned
    };
    // The rows run in order on the same bindings, so the order counts: the last one conflicts only
    // because the row before it gave Alt+N to KB_PAN_DOWN.
    const Case cases[] = {
        {"one modifier more", KB_PAN_LEFT, KB_MOD_CTRL | KB_MOD_SHIFT, -1},
        {"the same modifiers", KB_PAN_UP, KB_MOD_CTRL, KB_NEW_NOTE},
        {"no modifier", KB_PAN_UP, 0, -1},
        {"another modifier", KB_PAN_DOWN, KB_MOD_ALT, -1},
        {"the same as an assigned one", KB_PAN_RIGHT, KB_MOD_ALT, KB_PAN_DOWN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int other = -1;
        EXPECT_EQ(keybind_assign(c.id, keybind_pack('N', c.mods), &other), c.conflict < 0);
        // A successful assignment leaves the out value alone, so it keeps the -1 set above.
        EXPECT_EQ(other, c.conflict);
    }
    EXPECT_EQ(current(KB_PAN_LEFT), "Ctrl+Shift+N");
    EXPECT_EQ(current(KB_PAN_UP), "N");
    EXPECT_EQ(current(KB_NEW_NOTE), "Ctrl+N");

    // A stored binding with a bit beside the four modifiers matches as Ctrl+J does, and so
    // holds Ctrl+J: two actions never answer one key.
    ASSERT_EQ(db_keybindings_upsert(db_, KB_ZOOM_IN, 'J', KB_MOD_CTRL | 0x10), 0);
    // The row went straight into the table, past keybind_assign; the reset lets keybind_init run a
    // second time and load it.
    keybind_testing_reset();
    keybind_init(db_);
    SappEvent ctrl_j = key('J', SAPP_MODIFIER_CTRL);
    ASSERT_TRUE(keybind_matches(KB_ZOOM_IN, &ctrl_j));
    int other = -1;
    EXPECT_FALSE(keybind_assign(KB_ZOOM_OUT, keybind_pack('J', KB_MOD_CTRL), &other));
    EXPECT_EQ(other, KB_ZOOM_IN);
    EXPECT_FALSE(keybind_matches(KB_ZOOM_OUT, &ctrl_j));
}

TEST_F(Keybind, AnOverrideIsStoredAndReloadedAndUnknownIdsAreIgnored)
{
    keybind_init(db_);
    ASSERT_TRUE(keybind_assign(KB_SAVE_MAP, keybind_pack('K', KB_MOD_CTRL | KB_MOD_ALT), nullptr));
    // Id 25 lies past the last action, 20, so loading has to skip this row; the loop at the end
    // checks that no action picked up its Q.
    ASSERT_EQ(db_keybindings_upsert(db_, 25, 'Q', 0), 0);

    // A restart: the databases closed and opened again.
    keybind_testing_reset();
    db_destroy(db_);
    // Starts at a value other than 0, so that the check below passes only if db_create reports
    // success itself.
    int rc = -99;
    db_ = db_create(dir_.path().c_str(), &rc);
    ASSERT_EQ(rc, 0);
    keybind_init(db_);
    EXPECT_EQ(current(KB_SAVE_MAP), "Ctrl+Alt+K");
    for (int id = 0; id < KB_ACTION_COUNT; id++) {
        if (id != KB_SAVE_MAP) {
            EXPECT_NE(current(id), "Q") << id;
        }
    }
}

TEST_F(Keybind, AFailedWriteIsReportedAndTheKeyStillAssigned)
{
    keybind_init(db_);
    // Dropped after keybind_init, so that loading works and only the later write fails.
    ASSERT_EQ(db_sqlite_exec(db_, "DROP TABLE keybindings;"), 0);
    testing::internal::CaptureStderr();
    // The result tells only whether the key was free. A failed write shows on stderr alone, and
    // the new key holds in memory.
    EXPECT_TRUE(keybind_assign(KB_ZOOM_IN, keybind_pack('I', 0), nullptr));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("keybind_assign: persist failed for id=4 rc=-1"), std::string::npos) << err;
    EXPECT_EQ(current(KB_ZOOM_IN), "I");
}

// Calls the function twice: with no buffer to learn the length, then to fill a string of that
// size. The extra byte in the capacity is for the terminator, which lands on the string's own.
static std::string defaults_table()
{
    std::string table(keybind_defaults_markdown(nullptr, 0), '\0');
    keybind_defaults_markdown(table.data(), (uint32_t)table.size() + 1);
    return table;
}

TEST_F(Keybind, TheDefaultsTableIgnoresOverridesAndReportsItsWholeLengthWhenCut)
{
    keybind_init(db_);
    std::string before = defaults_table();
    ASSERT_TRUE(keybind_assign(KB_NEW_NOTE, keybind_pack('J', KB_MOD_CTRL), nullptr));
    EXPECT_EQ(defaults_table(), before) << "the table shows the defaults, not this user's keys";
    EXPECT_NE(before.find("| `Ctrl+N` | Create a note | yes |\n"), std::string::npos) << before;
    EXPECT_NE(before.find("| `Ctrl+C` | Copy (inside a text field) | no |\n"), std::string::npos) << before;
    // One line for each action plus the two lines of the table's head: 21 + 2 = 23.
    EXPECT_EQ(std::count(before.begin(), before.end(), '\n'), KB_ACTION_COUNT + 2);
    char cut[16];
    // As with snprintf, the result is the full length even when the text is cut; the 16 bytes hold
    // 15 characters and the terminator.
    EXPECT_EQ(keybind_defaults_markdown(cut, sizeof cut), before.size());
    EXPECT_EQ(std::string(cut), before.substr(0, sizeof cut - 1));
}

// The README's keys table is the one build/keys_table prints: a binding changed in the program
// and not in the README (or the other way round) fails here.
TEST(KeybindReadme, TheReadmeTableIsTheBindingsTable)
{
    // Needs neither a database nor keybind_init, as the table is made from the defaults alone.
    std::ifstream in(BRINDLECOT_SOURCE_DIR "/README.md");
    ASSERT_TRUE(in) << "README.md not found beside the sources";
    std::stringstream ss;
    ss << in.rdbuf();
    std::string readme = ss.str();
    // Searched without the marker's closing part, as more text may follow on its line; the table
    // starts after that line's end, found below.
    size_t begin = readme.find("<!-- keys:begin");
    size_t end = readme.find("<!-- keys:end -->");
    ASSERT_NE(begin, std::string::npos) << "the README has no <!-- keys:begin ... --> marker";
    ASSERT_NE(end, std::string::npos) << "the README has no <!-- keys:end --> marker";
    begin = readme.find('\n', begin);
    // Also stops when no newline follows the marker, since npos is not below end, and when the
    // markers are in the wrong order; the unsigned length below would otherwise wrap around.
    ASSERT_LT(begin, end);
    // With the newline at 100 and the end marker at 500, this takes 399 characters from 101 on,
    // the table's last newline included.
    EXPECT_EQ(readme.substr(begin + 1, end - begin - 1), defaults_table())
        << "the README's keys table differs from the bindings: paste the output of build/keys_table";
}
