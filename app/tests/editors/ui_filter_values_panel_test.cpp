// ctest-labels: filtersort editors
// The filter values panel headless over real databases and the real filter engine: date parts,
// the 17-frame range commit, the date keys, the ASCII search, the 255-filter cap, and what a
// close by the user or the hide of a switch does with a range still counting down.
#include "editors/ui_filter_values_panel.h"

#include "collab/net.h"
#include "maps/maps.h"
#include "platform/window/sapp.h"
#include "shell/keybind.h"
#include "shell/keybind_testing.h"
#include "support/filter_panels_fixture.h"

#include <stb/stb_ds.h>

#include <string>
#include <vector>
#include <gtest/gtest.h>

namespace {

// Collects the texts passed to the status hook, in order. It lives at namespace scope so that the
// lambda installed in SetUp can append to it without capturing anything, and SetUp empties it so a
// test sees only its own messages.
std::vector<std::string> g_status;

// Reads the working set, not the map's stored ranges, and joins both ends with "..", so a minimum
// of 75 without a maximum gives "75..". It matches on the column name alone and returns the first
// hit, which is enough while a test uses a single data file.
std::string range_of(const char* column)
{
    const MapRangeFilter* r = pending_range_filters();
    // stb_ds reports length 0 for a null array, so a working set without ranges falls through to
    // "none".
    for (int64_t i = 0; i < arrlen(r); i++)
        if (strcmp(r[i].name.buffer, column) == 0) return std::string(r[i].min_value.buffer) + ".." + r[i].max_value.buffer;
    return "none";
}

// One four-row data file serves as both the row and the column file of the map, and it is keyed on
// the same column on both axes. Tests call open() first and then draw a frame, because the focus
// helpers find their fields through what was drawn.
class FilterValuesPanel : public FilterPanelsTest {
protected:
    void SetUp() override
    {
        FilterPanelsTest::SetUp();
        g_status.clear();
        g_net_hooks.status_set = [](const char* text) { g_status.push_back(text); };
        keybind_testing_reset();
        keybind_init(db_);
        ui_filter_values_panel_init(&p.h.ctx);
        std::string csv = "key,name,budget,due\n";
        // Two names contain "ab" when case is ignored, "a" is shorter than that search, and "zzz"
        // shares nothing with it.
        const char* names[] = {"CAB", "abc", "a", "zzz"};
        // Row 2, for example, becomes "k2,a,200,2024-01-03". The day is built as "0" plus one
        // digit, so this form holds for at most nine rows.
        for (int i = 0; i < 4; i++)
            csv += "k" + std::to_string(i) + "," + names[i] + "," + std::to_string(100 * i) + ",2024-01-0" +
                   std::to_string(i + 1) + "\n";
        // The numbers after the column names are the same ones the tests pass last to
        // set_range_filter: 1 for budget, 2 for due.
        file = add_csv("regions.csv", csv, "budget:1 due:2");
        clear_and_get_all_files();
        Map* m = new_keyed_map(file, "name", file, "name");
        ASSERT_TRUE(m);
        // The current map has to be set before the load below, which takes no argument and works
        // from the current map.
        uuid_set(ctx->current_map_id, m->id);
        load_current_filters_from_map();
    }
    void TearDown() override
    {
        ui_filter_values_panel_hide();
        FilterPanelsTest::TearDown();
    }
    void open(const char* column) { open_filter_attribute_for_axis(column, file.c_str(), "key", 0); }
    void frames(int n)
    {
        for (int i = 0; i < n; i++) p.h.frame();
    }
    // Gives the keyboard focus to a field by clicking into its hint.
    void focus(int32_t field)
    {
        // Indexed by the field's enum value, so the order here must follow the order of the
        // FVP_FIELD constants.
        const char* hints[] = {"", "Search...", "Min", "Max"};
        const UiCmd* hint = p.last_text(hints[field]);
        ASSERT_TRUE(hint) << hints[field];
        // The drawn y is the text's baseline, so the click goes two pixels above it and two to the
        // right, inside the first letter.
        p.h.click(hint->as.text.x + 2.0f, hint->as.text.y - 2.0f);
        ASSERT_EQ(fvp_focused_field(), field);
    }
    // The lower date's day: its hint "DD" is the first one drawn.
    void focus_date_day()
    {
        // Both dates draw a "DD" hint. The null check keeps the first match, where last_text would
        // return the upper date's.
        const UiCmd* dd = nullptr;
        for (const UiCmd& c : p.h.backend.cmds)
            if (!dd && c.kind == UI_CMD_TEXT && std::string(c.as.text.str, c.as.text.len) == "DD") dd = &c;
        ASSERT_TRUE(dd);
        p.h.click(dd->as.text.x + 2.0f, dd->as.text.y - 2.0f);
        ASSERT_EQ(fvp_focused_field(), FVP_FIELD_FROM_DD);
    }
    SappEvent key(int code)
    {
        SappEvent ev = {};
        ev.type = SAPP_EVENTTYPE_KEY_DOWN;
        ev.key_code = code;
        return ev;
    }
    std::string file;
};

}  // namespace

TEST(FilterValuesDates, PartsInvalidFollowTheGregorianCalendar)
{
    // A date may be partly filled: empty parts are skipped, yet a given part must be in range by
    // itself, so day "0" fails alone. 1900 is divisible by 100 but not by 400 and has no 29
    // February, while 2000 has one. The year 1850 lies below the accepted range and 2100 is still
    // inside it.
    struct Case {
        const char *d, *m, *y;
        bool invalid;
    } cases[] = {
        {"29", "02", "2023", true}, {"29", "02", "2024", false}, {"29", "02", "2000", false},
        {"29", "02", "1900", true}, {"31", "04", "2024", true},  {"", "", "", false},
        {"0", "", "", true},        {"05", "", "2024", false},   {"05", "13", "", true},
        {"05", "01", "1850", true}, {"31", "12", "2100", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.d) + "/" + c.m + "/" + c.y);
        EXPECT_EQ(fvp_date_parts_invalid(c.d, c.m, c.y), c.invalid);
    }
    EXPECT_TRUE(fvp_is_empty_or_iso_date(""));
    EXPECT_TRUE(fvp_is_empty_or_iso_date("2024-01-05"));
    // Each text breaks the form differently: month 0, a one-digit month, a year before 1900,
    // slashes, day 32, and ten characters without dashes.
    for (const char* bad : {"2024-00-05", "2024-1-05", "1899-01-01", "2024/01/05", "2024-01-32", "20240105xx"})
        EXPECT_FALSE(fvp_is_empty_or_iso_date(bad)) << bad;
}

TEST(FilterValuesSearch, FoldsAsciiLettersOnly)
{
    // The match may start anywhere: "ab" is found at the second letter of "CAB".
    EXPECT_TRUE(fvp_value_passes_search("CAB", "ab"));
    EXPECT_TRUE(fvp_value_passes_search("abc", "AB"));
    EXPECT_FALSE(fvp_value_passes_search("a", "ab")) << "shorter than the search";
    EXPECT_TRUE(fvp_value_passes_search("anything", ""));
    // Bytes past ASCII are compared as they are: no locale folds É to é.
    EXPECT_FALSE(fvp_value_passes_search("\xC3\x89T\xC3\x89", "\xC3\xA9t"));
}

TEST(FilterValuesGrid, ALongValueIsCutOnACharacterBoundaryToSixtyCharacters)
{
    // 80 two-byte characters: a byte cut could split one.
    std::string value;
    for (int i = 0; i < 80; i++) value += "\xC3\xA9";
    char out[FVP_VALUE_CAP + 4];
    // A cell that fits 62 characters' worth of bytes: the label keeps 60 and "...".
    auto fits = [](const char* text, void*) { return strlen(text) <= 2 * 62; };
    // Sixty characters take 120 bytes, and with the three dots 123, which is within the 124 that
    // this check accepts.
    fvp_cell_label(value.c_str(), fits, nullptr, out, sizeof out);
    EXPECT_EQ(std::string(out), value.substr(0, 120) + "...");
    // A narrower cell drops whole characters until the rest and "..." fit.
    auto narrow = [](const char* text, void*) { return strlen(text) <= 10; };
    // Four characters and the dots need 11 bytes, one too many; three need 9, so six bytes of the
    // value remain.
    fvp_cell_label(value.c_str(), narrow, nullptr, out, sizeof out);
    EXPECT_EQ(std::string(out), value.substr(0, 6) + "...");
    auto wide = [](const char*, void*) { return true; };
    fvp_cell_label("short", wide, nullptr, out, sizeof out);
    EXPECT_STREQ(out, "short");
}

TEST_F(FilterValuesPanel, ADateRangeOpensInItsPartsAndCommitsNothing)
{
    // Opening normalises only what the fields show: month 00 becomes 01, the oversized year
    // becomes 2100 and single digits gain a zero. The stored text stays as it was.
    struct Case {
        const char *lo, *dd, *mm, *yyyy;
    } cases[] = {
        {"2024-01-05", "05", "01", "2024"},
        {"2024-00-05", "05", "01", "2024"},  // a stored text that is no date still opens
        {"garbage", "", "", ""},
        {"99999999999999999999999999999-1-1", "01", "01", "2100"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lo);
        load_current_filters_from_map();
        set_range_filter(file.c_str(), "due", c.lo, "", 2);
        open("due");
        // Longer than the 17-frame wait, so a countdown started by merely opening the panel would
        // have committed by now.
        frames(20);
        EXPECT_STREQ(fvp_field_text(FVP_FIELD_FROM_DD), c.dd);
        EXPECT_STREQ(fvp_field_text(FVP_FIELD_FROM_MM), c.mm);
        EXPECT_STREQ(fvp_field_text(FVP_FIELD_FROM_YYYY), c.yyyy);
        EXPECT_STREQ(fvp_field_text(FVP_FIELD_TO_DD), "");
        EXPECT_EQ(fvp_commit_countdown(), 0);
        EXPECT_EQ(range_of("due"), std::string(c.lo) + "..") << "nothing committed until the user edits";
        EXPECT_TRUE(p.shows("Filter Values"));
        ui_filter_values_panel_hide();
    }
}

TEST_F(FilterValuesPanel, AMinimumCommitsSeventeenFramesAfterTheLastChange)
{
    open("budget");
    p.h.frame();
    ASSERT_TRUE(p.shows("Min") && p.shows("to") && p.shows("Max") && p.shows("Depend"));
    focus(FVP_FIELD_MIN);
    p.type("7");  // frame 0 of the wait
    // Still inside the first wait. If the next digit did not restart it, "7.." would be committed
    // during the following 17 frames and the second "none" check would fail.
    frames(15);
    EXPECT_EQ(range_of("budget"), "none");
    p.type("5");  // typing on restarts it; the next frame sees the change and waits 17 more
    frames(17);
    EXPECT_EQ(range_of("budget"), "none") << "one frame short";
    EXPECT_EQ(fvp_commit_countdown(), 1);
    p.h.frame();
    EXPECT_EQ(range_of("budget"), "75..");
    EXPECT_EQ(fvp_commit_countdown(), 0);
    EXPECT_EQ(arrlen(ctx->range_filters), 1) << "the map's current view took it";
}

TEST_F(FilterValuesPanel, AUserCloseCommitsAWaitingRangeAndASwitchDropsIt)
{
    struct Case {
        const char* name;
        bool user;
        const char* want;
    } cases[] = {{"switch", false, "none"}, {"close button", true, "40.."}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        load_current_filters_from_map();
        open("budget");
        p.h.frame();
        focus(FVP_FIELD_MIN);
        p.type("40");
        // Far fewer than 17 frames, so the range is still waiting and the way the panel goes away
        // decides its fate.
        frames(3);
        if (c.user)
            ui_filter_values_panel_close();
        else
            ui_hide_transient_panels();
        EXPECT_FALSE(ui_filter_values_panel_is_visible());
        EXPECT_EQ(range_of("budget"), c.want);
        set_range_filter(file.c_str(), "budget", "", "", 1);
    }
}

TEST_F(FilterValuesPanel, AnInvalidDateEndIsNeverCommitted)
{
    open("due");
    p.h.frame();
    focus_date_day();
    p.type("31");  // the day hands on to the month at two digits, the month to the year
    p.type("02");
    p.type("2024");
    // More than twice the normal wait, which shows that the countdown stops at 1 instead of
    // running out.
    frames(40);
    EXPECT_EQ(fvp_commit_countdown(), 1) << "the wait holds at its last frame";
    EXPECT_EQ(range_of("due"), "none") << "31/02 is no date the loader can read";
    // A close normally commits a waiting range, as the "close button" case above shows, but the
    // date check applies on this path too.
    ui_filter_values_panel_close();
    EXPECT_EQ(range_of("due"), "none") << "nor does a close commit it";
}

TEST_F(FilterValuesPanel, TheNextAndPreviousKeysMoveBetweenDatePartsAtTheTextEnds)
{
    open("due");
    p.h.frame();
    UiContext* c = &p.h.ctx;
    focus_date_day();
    p.type("3");
    ASSERT_STREQ(fvp_field_text(FVP_FIELD_FROM_DD), "3");
    SappEvent right = key(SAPP_KEYCODE_RIGHT), left = key(SAPP_KEYCODE_LEFT);
    c->text.caret = 0;
    // A false return means the panel did not take the key. Right moves to another part only when
    // the caret is at the end of the text, and Left only when it is at the start.
    EXPECT_FALSE(ui_filter_values_panel_handle_key(&right)) << "caret before the 3";
    EXPECT_FALSE(ui_filter_values_panel_handle_key(&left)) << "a day has no previous part";
    // Position 1 is the end of "3", so Right now leaves the day, and leaving pads it to "03".
    c->text.caret = 1;
    EXPECT_TRUE(ui_filter_values_panel_handle_key(&right));
    EXPECT_STREQ(fvp_field_text(FVP_FIELD_FROM_DD), "03");
    p.h.frame();
    EXPECT_EQ(fvp_focused_field(), FVP_FIELD_FROM_MM);
    p.type("00");  // the month hands on to the year at two digits; the widget normalises it
    p.h.frame();
    EXPECT_STREQ(fvp_field_text(FVP_FIELD_FROM_MM), "01");
    ASSERT_EQ(fvp_focused_field(), FVP_FIELD_FROM_YYYY);
    p.type("1850");
    c->text.caret = 4;
    EXPECT_FALSE(ui_filter_values_panel_handle_key(&right)) << "a year has no next part";
    c->text.caret = 0;
    // Leaving the year also normalises it: 1850 is raised to the lowest accepted year, 1900.
    EXPECT_TRUE(ui_filter_values_panel_handle_key(&left));
    EXPECT_STREQ(fvp_field_text(FVP_FIELD_FROM_YYYY), "1900");
    EXPECT_EQ(fvp_focused_field(), FVP_FIELD_FROM_MM);
    SappEvent esc = key(SAPP_KEYCODE_ESCAPE);
    EXPECT_TRUE(ui_filter_values_panel_handle_key(&esc));
    EXPECT_FALSE(ui_filter_values_panel_is_visible());
}

TEST_F(FilterValuesPanel, SearchNarrowsTheGridAndSelectAllPicksOnlyWhatShows)
{
    open("name");
    p.h.frame();
    ASSERT_EQ(fvp_list()->count, 4);
    focus(FVP_FIELD_SEARCH);
    p.type("ab");
    p.h.frame();
    EXPECT_TRUE(p.shows("CAB") && p.shows("abc"));
    // shows() has to compare whole drawn texts here, since "a" also occurs inside the visible
    // "abc".
    EXPECT_FALSE(p.shows("a") || p.shows("zzz"));
    p.click("Select All");
    EXPECT_TRUE(pending_filter_has(file.c_str(), "name", "CAB"));
    EXPECT_TRUE(pending_filter_has(file.c_str(), "name", "abc"));
    EXPECT_FALSE(pending_filter_has(file.c_str(), "name", "a"));
    EXPECT_EQ(arrlen(ctx->filters), 2) << "the map's current view took both";
}

TEST_F(FilterValuesPanel, TheWorkingSetCapsSelectAllAndRefusesTheNextClickWithAStatus)
{
    // Fills the working set to two below its limit of 255. The values x0 to x252 match no key in
    // the data, so with "Depend" on they would leave the name column nothing to list.
    for (int i = 0; i < 253; i++)
        ASSERT_TRUE(add_filter_value_deferred(file.c_str(), "key", ("x" + std::to_string(i)).c_str()));
    open("name");
    p.h.frame();
    p.click("Depend");  // every value of the column, whatever the other filters leave
    ASSERT_FALSE(fvp_depend());
    ASSERT_EQ(fvp_list()->count, 4);
    p.click("Select All");
    // 253 + 2 = 255: the first two values in list order are picked, then the set refuses.
    int picked = 0;
    for (int32_t i = 0; i < fvp_list()->count; i++) picked += fvp_list()->selected[i];
    EXPECT_EQ(picked, 2);
    EXPECT_EQ(pending_filter_count(), FILTER_PENDING_MAX);
    // Finds the first value that Select All could not add; clicking it is the attempt that must be
    // refused.
    int32_t unpicked = -1;
    for (int32_t i = 0; i < fvp_list()->count && unpicked < 0; i++)
        if (!fvp_list()->selected[i]) unpicked = i;
    ASSERT_GE(unpicked, 0);
    // Copied, so the text stays usable even if the list is rebuilt by the frame or the click
    // below.
    std::string v = fvp_list()->values[unpicked];
    p.h.frame();
    p.click(v);
    EXPECT_FALSE(fvp_list()->selected[unpicked]) << "shown selected only when the filter is in the set";
    EXPECT_FALSE(pending_filter_has(file.c_str(), "name", v.c_str()));
    ASSERT_FALSE(g_status.empty());
    // Only the latest message is compared, so one already sent during Select All would not disturb
    // the check.
    EXPECT_EQ(g_status.back(), FVP_MSG_FULL);
}
