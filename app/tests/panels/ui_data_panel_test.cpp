// ctest-labels: datafiles panelshape uifit durable
// The data panel headless over real databases: the update line in local time, the two-press
// delete and its 750 ms window, and the replacement's answer (header checks, the whole file
// loaded from its path, a file as wide as its own upload, values that no longer show, a
// connection that changed while the dialog was open; a file the ingest would refuse, picked
// through the dialog, says why in the panel); the width by the widest row and the
// list's wheel; a participant's replacement read whole and sent.
#include "panels/ui_data_panel.h"

#include "editors/assets.h"
#include "panels/files.h"
#include "panels/ui_add_data_panel.h"
#include "shell/filedialog_worker.h"
#include "storage/db_file_records.h"
#include "storage/db_overlay.h"
#include "storage/db_serve.h"
#include "support/map_context_fixture.h"
#include "support/panel_shape_harness.h"

#include <stb/stb_ds.h>

#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// One message box as the fake dialogs received it; tests count these to tell a refusal from a
// silent success.
struct Box {
    std::string title, text;
};
std::vector<Box> g_boxes;
// Status lines in the order they were reported; tests look at the last one.
std::vector<std::string> g_status;

// Notes the box and returns at once, so no test waits for a user.
int fake_message(const char* title, const char* text, const char*, const char*, int)
{
    g_boxes.push_back({title, text});
    return 1;
}
bool fake_available(void) { return true; }
std::string g_pick;  // the file the user picks in the open dialog; empty: they cancel
// Answers like a user who picks g_pick: 1 with the path in out, or 0 with out untouched when
// nothing is picked.
int fake_open(const char*, const char*, const char* const*, int, char* out, int cap)
{
    if (g_pick.empty()) return 0;
    snprintf(out, (size_t)cap, "%s", g_pick.c_str());
    return 1;
}
int fake_save(const char*, char*, int) { return 0; }
const FdwDialogs k_dialogs = {fake_available, fake_open, fake_save, fake_message};

// Tests reach a replacement in two ways: answer() hands the panel a finished dialog result
// directly, while a click on "Replace" goes through the fake open dialog and g_pick. Loading then
// needs flush_replace(), and message boxes need drain().
class DataPanel : public MapContextTest {
protected:
    void SetUp() override
    {
        MapContextTest::SetUp();
        // These globals outlive a test, so each one starts by emptying them.
        g_boxes.clear();
        g_status.clear();
        g_pick.clear();
        g_net_hooks.status_set = [](const char* text) { g_status.push_back(text); };
        filedialog_worker_set_dialogs(&k_dialogs);
        p.init();
        ui_data_panel_init(&p.h.ctx);
        assets_register_hooks();
    }
    void TearDown() override
    {
        // Work still running is waited for first, while the fake dialogs and the panel it reports
        // to are still in place.
        drain();
        ui_data_panel_hide();
        filedialog_worker_set_dialogs(nullptr);
        filedialog_worker_set_completions(nullptr);
        g_assets_hooks = {};
        files_shutdown();
        p.done();
        MapContextTest::TearDown();
    }
    void drain()
    {
        // Polls until the worker is idle, for at most 500 rounds of 2 ms, about one second; after
        // that it returns without failing.
        for (int i = 0; i < 500 && filedialog_worker_busy(); i++) {
            filedialog_worker_poll();
            usleep(2000);
        }
    }
    // The replacement dialog's answer: the chosen path, its header as the dialog reads it and
    // the first MiB.
    void answer(const std::string& id, const std::string& path, uint8_t remote = 0)
    {
        // Does by hand what the dialog would have done, then waits for the worker. remote says
        // whether the dialog was opened for a host's file, which the panel compares with the
        // connection at the time of the answer.
        FILE* f = fopen(path.c_str(), "rb");
        ASSERT_TRUE(f);
        std::vector<char> head(1 << 20);
        size_t n = fread(head.data(), 1, head.size(), f);
        fclose(f);
        // Holds both the file's first bytes and the header names, and is passed on with them;
        // nothing here frees it.
        Arena arena = {};
        // One byte more than was read, so that an empty file still asks for a block of some size.
        void* data = arena_alloc(&arena, n + 1);
        memcpy(data, head.data(), n);
        CsvFileHeader header = {};
        // A header that cannot be read is passed on as no names and a count of 0, not as whatever
        // was filled in before the failure.
        if (csv_file_header(&arena, path.c_str(), &header) != 0) header = {};
        ui_data_panel_replace_done(id.c_str(), remote, path.c_str(), (const char* const*)header.names, header.count, "",
                                   data, n, &arena);
        drain();
    }
    // The n-th (0 first) drawn text of the frame equal to s.
    const UiCmd* nth_text(const std::string& s, int n)
    {
        // n-- stands last in the condition, so it counts down on matching texts only; with fewer
        // than n + 1 matches the result is null.
        for (const UiCmd& c : p.h.backend.cmds)
            if (c.kind == UI_CMD_TEXT && std::string(c.as.text.str, c.as.text.len) == s && n-- == 0) return &c;
        return nullptr;
    }
    void click_at(double now, const std::string& label, int n)
    {
        // The panel's clock is set by hand, so the 750 ms window is tested without waiting. The
        // frame then redraws the list, because the click position comes from the drawn label.
        p.h.backend.now = now;
        p.h.frame();
        const UiCmd* c = nth_text(label, n);
        ASSERT_TRUE(c) << label << " " << n;
        p.h.click(c->as.text.x + 4.0f, c->as.text.y - 4.0f);
    }
    // The row count as text, which is how the query helper returns it and why callers compare with
    // strings.
    std::string rows_of(const std::string& id) { return duck_one("SELECT count(*) FROM " + d_name(id)); }
    PanelShapeHarness p;
};

}  // namespace

// Uses a fixed zone with summer time, so that the same code must give two offsets: CET is one hour
// ahead of UTC, CEST two.
TEST(DataPanelText, UpdatedLineReadsTheStoredUtcTimeInLocalTime)
{
    const char* old = getenv("TZ");
    // Copied because setenv may invalidate the string getenv returned; old itself is later only
    // tested for null.
    std::string saved = old ? old : "";
    setenv("TZ", "Europe/Berlin", 1);
    // Makes the C library read TZ again, here and after it is restored.
    tzset();
    struct Case {
        const char* stored;
        const char* want;
    };
    // 14:07 UTC in March is 15:07 CET with the seconds dropped; 23:30 UTC in July is 01:30 on the
    // next day. Text that is no full timestamp is shown as stored, and so is a date without a
    // time.
    const Case cases[] = {
        {"2024-03-05T14:07:09.123Z", "Updated: 2024-03-05 15:07 CET"},
        {"2024-07-01T23:30:00Z", "Updated: 2024-07-02 01:30 CEST"},
        {"yesterday", "Updated: yesterday"},
        {"2024-03-05", "Updated: 2024-03-05"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        char line[DATA_PANEL_UPDATED_CAP];
        ui_data_panel_updated_text(c.stored, line, sizeof line);
        EXPECT_STREQ(line, c.want);
    }
    // A variable that was not set is removed again, since an empty TZ is not the same as none.
    if (old) setenv("TZ", saved.c_str(), 1);
    else unsetenv("TZ");
    tzset();
}

TEST_F(DataPanel, DeleteTakesASecondPressWithin750MillisecondsAndTakesTheFilesMaps)
{
    std::string a = add_csv("a.csv", "name\nA\n");
    std::string b = add_csv("b.csv", "name\nB\n");
    // Dates a.csv 2 January and b.csv 1 January, which fixes the order of the two Delete buttons.
    sqlite_exec("UPDATE assets SET updated_at = '2024-01-0' || (CASE filename WHEN 'a.csv' THEN 2 ELSE 1 END) || "
                "'T00:00:00.000Z'");
    std::string m = add_map(ws);
    // Ties the map to a.csv, so that deleting the file has a map to take along.
    sqlite_exec("UPDATE maps SET row_asset_id = '" + a + "' WHERE id = '" + m + "'");
    // The rows were changed by SQL, so the file list in memory is read again before the panel
    // shows it.
    clear_and_get_all_files();
    ui_data_panel_show();
    p.h.frame();
    p.h.frame();  // the first frame fits the panel to its list
    EXPECT_TRUE(p.shows("a.csv")) << testing::PrintToString(p.h.backend.texts);
    EXPECT_TRUE(p.shows("Spreadsheets you've uploaded to draw maps from."));
    ASSERT_TRUE(nth_text("Delete", 1)) << testing::PrintToString(p.h.backend.texts);
    EXPECT_TRUE(p.shows("+ Data"));

    // a.csv is listed first (newer). 800 ms apart only re-arms; another file's press arms that
    // file instead; two presses within 750 ms delete. Arming asks for a frame at the window's
    // end, so that an idle window shows the button disarmed.
    std::vector<double>& requests = panel_capture_frame_requests();
    // The first press arms a.csv at 1.0 and asks for a frame 0.75 s later.
    click_at(1.0, "Delete", 0);
    EXPECT_EQ(requests, std::vector<double>{0.75});
    // 0.8 s after the press at 1.0, so this one counts as a first press again.
    click_at(1.8, "Delete", 0);
    flush_replace();
    EXPECT_EQ(sqlite_one("SELECT count(*) FROM assets"), "2");
    // Only 0.2 s after the last press, but on the other file: b.csv is armed and a.csv no longer
    // is.
    click_at(2.0, "Delete", 1);
    // 0.3 s after a.csv's own press at 1.8, which would have deleted it had the press on b.csv not
    // come between.
    click_at(2.1, "Delete", 0);
    flush_replace();
    EXPECT_EQ(sqlite_one("SELECT count(*) FROM assets"), "2") << "the press on b.csv disarmed a.csv";
    click_at(2.5, "Delete", 0);
    flush_replace();
    EXPECT_EQ(sqlite_one("SELECT group_concat(filename) FROM assets"), "b.csv") << "0.4 s after the press before";
    EXPECT_EQ(sqlite_one("SELECT count(*) FROM maps WHERE id = '" + m + "'"), "0") << "the map built on it goes too";
    // The list in memory must have lost the file too, not just the database.
    ASSERT_EQ(arrlen(files_local()), 1);
    EXPECT_STREQ(files_local()[0].id, b.c_str());
}

TEST_F(DataPanel, ReplacementChecksTheHeaderAndLoadsTheWholeFileFromItsPath)
{
    // price and day are typed columns, which lets the bad date further down fail on its value and
    // not on its name.
    std::string id = add_csv("sales.csv", "name,price,day\nA,1,2024-01-01\n", "price:1,day:2");
    clear_and_get_all_files();
    std::string path = dir_.file("new.csv");

    // Another order of the same names, and more than the dialog's first MiB of rows.
    std::string big = "day,name,price\n";
    // Counts the rows written, so that a load that stopped at the dialog's first MiB would come
    // out short.
    int rows = 0;
    while (big.size() <= (1u << 20) + 4096) big += "2024-01-02,N" + std::to_string(rows++) + ",2\n";
    write_file(path, big);
    answer(id, path);
    EXPECT_TRUE(g_boxes.empty());
    // Also shows that the header check goes by the set of names: the file has day first, the
    // dataset name first.
    EXPECT_EQ(rows_of(id), std::to_string(rows));

    struct Case {
        const char* name;
        std::string csv;
        const char* title;
        const char* text;
    };
    // The first three stop at the header, with the title "Replace canceled". The last has the
    // right header and is refused for its values, since there is no month 13, with "Replace
    // rejected"; its text is checked only in part.
    const Case refused[] = {
        {"an extra column", "name,price,day,more\nB,2,2024-01-02,x\n", "Replace canceled",
         "The selected file headers do not match this dataset."},
        {"a renamed column", "name,cost,day\nB,2,2024-01-02\n", "Replace canceled",
         "The selected file headers do not match this dataset."},
        {"no header row", "\nB,2,2024-01-02\n", "Replace canceled", "The selected file has no header row."},
        {"a bad date", "name,price,day\nB,2,2024-13-02\n", "Replace rejected", nullptr},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        // Emptied per case, so that exactly one box means this case's own.
        g_boxes.clear();
        write_file(path, c.csv);
        answer(id, path);
        ASSERT_EQ(g_boxes.size(), 1u);
        EXPECT_EQ(g_boxes[0].title, c.title);
        if (c.text) EXPECT_EQ(g_boxes[0].text, c.text);
        else EXPECT_NE(g_boxes[0].text.find("is not a valid ISO 8601 date"), std::string::npos) << g_boxes[0].text;
        EXPECT_EQ(rows_of(id), std::to_string(rows)) << "the old rows stay";
    }

    // A connection that changed while the dialog was open: nothing is replaced.
    write_file(path, "name,price,day\nC,3,2024-01-03\n");
    // The answer claims a host's file while this test has no session, so it is dropped with a
    // status line.
    answer(id, path, 1);
    EXPECT_EQ(rows_of(id), std::to_string(rows));
    ASSERT_FALSE(g_status.empty());
    EXPECT_EQ(g_status.back(), "replace cancelled (connection changed)");
}

// Goes through the Replace button and the fake dialog, unlike the tests that call answer(), and
// expects the same sentence in the panel's warning and in the box.
TEST_F(DataPanel, AReplacementTheIngestWouldRefuseSaysWhyInThePanelAndLoadsNothing)
{
    std::string id = add_csv("people.csv", "id,name\n1,A\n");
    clear_and_get_all_files();
    struct Case {
        const char* name;
        std::string bytes;
        const char* sentence;  // its start
    };
    // The binary samples give their length, 12 and 20 bytes, because a string built from the
    // literal alone would end at its first zero byte.
    const Case cases[] = {
        {"empty", "", "The first row (the header) is empty"},
        {"UTF-16", std::string("\xFF\xFE" "i\0d\0,\0n\0\n\0", 12), "The file is UTF-16 text."},
        {"a PNG renamed .csv", std::string("\x89PNG\r\n\x1A\n\0\0\0\rIHDR\0\0\0\x10", 20),
         "The file is not a CSV text file (it holds binary data)."},
        // Both names are the file's, so the header check alone would let it through to the ingest.
        {"a column name twice", "id,id\n2,3\n", "Columns 1 and 2 of the header are both named \"id\"."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_boxes.clear();
        // fake_open returns this path when Replace is clicked.
        g_pick = dir_.file("pick.csv");
        write_file(g_pick, c.bytes);
        ui_data_panel_show();
        p.h.frame();
        p.h.frame();
        p.click("Replace");
        p.h.frame();
        // What the refusal prints to stderr is caught and dropped, to keep it out of the test's
        // output.
        testing::internal::CaptureStderr();
        flush_replace();
        drain();
        testing::internal::GetCapturedStderr();
        std::string warning = ui_data_panel_warning();
        // rfind from position 0 matches only at the start, so this tests for a prefix.
        EXPECT_EQ(warning.rfind(c.sentence, 0), 0u) << warning;
        ASSERT_EQ(g_boxes.size(), 1u);
        EXPECT_EQ(g_boxes[0].text, warning);
        EXPECT_EQ(rows_of(id), "1") << "the old rows stay";
        p.h.frame();
        EXPECT_TRUE(p.shows_start_of(warning)) << testing::PrintToString(p.h.backend.texts);
    }
}

TEST_F(DataPanel, WithEightFilesThePanelAndItsAddButtonLieInsideTheWindow)
{
    for (int i = 0; i < 8; i++) add_csv("file" + std::to_string(i) + ".csv", "name\nA\n");
    clear_and_get_all_files();
    ui_data_panel_show();
    // Several frames, because the panel is fitted to its list only after it has been drawn once.
    for (int i = 0; i < 4; i++) p.h.frame();
    UiRect r = ui_panel_rect(ui_data_panel());
    EXPECT_GE(r.y, 0.0f);
    EXPECT_LE(r.y + r.h, 800.0f);
    // 400 is the middle of the 800 high window. A panel centred on its size before the files were
    // listed would lie too low once it had grown.
    EXPECT_NEAR(r.y + 0.5f * r.h, 400.0f, 1.0f) << "centred on its size with the files listed";
    const UiCmd* add = p.last_text("+ Data");
    ASSERT_TRUE(add);
    EXPECT_LT(add->as.text.y, r.y + r.h);
}

TEST_F(DataPanel, AMovedPanelKeepsItsPlaceButStaysInsideTheWindowAsItGrows)
{
    add_csv("first.csv", "name\nA\n");
    clear_and_get_all_files();
    ui_data_panel_show();
    for (int i = 0; i < 3; i++) p.h.frame();
    // Written straight into the panel, low enough that nine files no longer fit below it.
    ui_data_panel()->y = 600.0f;  // as a drag leaves it
    for (int i = 0; i < 8; i++) add_csv("more" + std::to_string(i) + ".csv", "name\nA\n");
    clear_and_get_all_files();
    for (int i = 0; i < 3; i++) p.h.frame();
    UiRect r = ui_panel_rect(ui_data_panel());
    // The panel has to move up to hold its lower edge at 800, but not past the top of the window.
    EXPECT_LT(r.y, 600.0f);
    EXPECT_LE(r.y + r.h, 800.0f);
    EXPECT_GE(r.y, 0.0f);
}

TEST_F(DataPanel, AFileWiderThanSixtyFourColumnsReplacesItself)
{
    std::string header, row;
    // Names c0 to c69 and values 0 to 69, with a comma before each but the first.
    for (int i = 0; i < 70; i++) {
        header += (i ? "," : "") + std::string("c") + std::to_string(i);
        row += (i ? "," : "") + std::to_string(i);
    }
    std::string id = add_csv("wide.csv", header + "\n" + row + "\n");
    clear_and_get_all_files();
    // The file's record keeps 64 of the 70 columns, so comparing the new header with the record
    // alone would refuse the file's own copy.
    ASSERT_EQ(get_file(id.c_str())->column_count, 64);
    std::string path = dir_.file("wide2.csv");
    write_file(path, header + "\n" + row + "\n" + row + "\n");
    answer(id, path);
    EXPECT_TRUE(g_boxes.empty()) << (g_boxes.empty() ? "" : g_boxes[0].text);
    // Two rows where there was one: the new content is really in.
    EXPECT_EQ(rows_of(id), "2");
}

TEST_F(DataPanel, AReplacementWhoseTypedValuesNoLongerFitSaysSo)
{
    std::string id = add_csv("scores.csv", "name,score\nA,1\n", "score:1");
    // The label "lots" on the typed score column is the value that does not fit; the new file's
    // own 2 does.
    ASSERT_EQ(db_insert_label_row(db_, id.c_str(), "score", nullptr, "lots"), 0);
    testing::internal::CaptureStderr();
    (void)db_build_serve_table(db_, id.c_str());
    clear_and_get_all_files();
    std::string path = dir_.file("s.csv");
    write_file(path, "name,score\nB,2\n");
    answer(id, path);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(rows_of(id), "1");
    ASSERT_EQ(g_boxes.size(), 1u);
    // Only this part of the message is checked, so the wording around it may change.
    EXPECT_NE(g_boxes[0].text.find("no longer fit their column's type and show empty"), std::string::npos)
        << g_boxes[0].text;
}

TEST_F(DataPanel, TheWidthFitsTheWidestRowUpToSixtyPercentOfTheWindow)
{
    const UiTheme& t = p.h.ctx.theme;
    // Widths scale with the font: 22.5 times its size is the least the panel takes.
    float base = 22.5f * t.font_md_px;
    auto width_of = [&](const std::string& s) {
        return ui_text_measure_width(&p.h.ctx, s.c_str(), (uint32_t)s.size(), t.font_md_px, 0, 0.0f);
    };
    // What a row needs beside its name: both button labels plus the padding and gaps around them.
    float buttons = width_of("Replace") + width_of("Delete") + 4.0f * t.pad + 8.0f * t.gap;
    std::string longer(60, 'n');
    struct Case {
        const char* name;
        std::string file;
        float want;
    };
    // Files added by earlier cases stay in the list, so the names must get longer from case to
    // case for each to be the widest row. The last is held at 0.6 * 1280 = 768.
    const Case cases[] = {
        {"a short name keeps the base width", "a.csv", base},
        {"a longer name widens it", longer + ".csv", width_of(longer + ".csv") + buttons},
        {"a name past the window stops at 60%", std::string(200, 'w') + ".csv", 0.6f * 1280.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        add_csv(c.file, "name\nA\n");
        clear_and_get_all_files();
        ui_data_panel_show();
        p.h.frame();
        EXPECT_NEAR(ui_data_panel()->floor_size.x, c.want, 0.5f);
    }
}

TEST_F(DataPanel, TheWheelScrollsTheListThreeButtonSidesAStepWithinItsContent)
{
    // One transaction for all 40 inserts. Starting names at 100 and seconds at 10 keeps the digits
    // equal in number, so that text order is also time order.
    std::string sql = "BEGIN;";
    for (int i = 0; i < 40; i++) {
        char id[37];
        snprintf(id, sizeof id, "%08x-0000-4000-8000-000000000000", (unsigned)i + 1);
        sql += "INSERT INTO assets (id, user_id, filename, file_size_bytes, updated_at) VALUES ('" + std::string(id) +
               "', '" + user_ + "', 'f" + std::to_string(100 + i) + ".csv', 10, '2024-01-01T00:00:" +
               std::to_string(10 + i) + ".000Z');";
    }
    sqlite_exec(sql + "COMMIT;");
    clear_and_get_all_files();
    ui_data_panel_show();
    p.h.frame();
    p.h.frame();
    // Newest first: f139 heads the list, f100 ends it.
    EXPECT_TRUE(p.shows("f139.csv"));
    EXPECT_FALSE(p.shows("f100.csv"));
    const UiCmd* top = p.last_text("f139.csv");
    ASSERT_TRUE(top);
    UiRect panel = ui_panel_rect(ui_data_panel());
    float x = top->as.text.x, y = top->as.text.y;
    // 5 past the right edge, at the height of a row: a wheel outside the panel is refused and left
    // to others.
    EXPECT_FALSE(ui_data_panel_handle_scroll(panel.x + panel.w + 5.0f, y, -1.0f)) << "right of the panel";
    // Gives -1 for a row that is not drawn.
    auto y_of = [&](const char* name) {
        const UiCmd* c = p.last_text(name);
        return c ? c->as.text.y : -1.0f;
    };
    const UiTheme& t = p.h.ctx.theme;
    // A button's side, made of the icon and the padding on both sides of it.
    float side = 2.0f * t.pad + t.icon_px;
    // A row a little below the top, so that it is still drawn after one step and its shift can be
    // measured.
    float was = y_of("f137.csv");
    ASSERT_TRUE(ui_data_panel_handle_scroll(x, y, -1.0f));
    p.h.frame();
    EXPECT_NEAR(y_of("f137.csv"), was - 3.0f * side, 0.5f);
    // Far more than the list holds: the scroll stops with the last row in view instead of running
    // on into empty space.
    ASSERT_TRUE(ui_data_panel_handle_scroll(x, y, -1000.0f));
    p.h.frame();
    EXPECT_TRUE(p.shows("f100.csv")) << "the end of the list";
    EXPECT_FALSE(p.shows("f139.csv"));
    ui_data_panel_hide();
    EXPECT_FALSE(ui_data_panel_handle_scroll(x, y, -1.0f)) << "a hidden panel takes no wheel";
}

// A copy of what the panel sent; the bytes are copied because the hook frees the arena it is
// given.
struct SentReplace {
    std::string id, name, bytes;
};
std::vector<SentReplace> g_replaces;
// The fake session's answer to the next send; false stands for a refusal.
bool g_replace_ok = true;

TEST_F(DataPanel, AParticipantsReplacementIsReadWholeAndSentUnderTheHostsName)
{
    g_replaces.clear();
    // The arena is the hook's to free whether or not the send is taken, so the copy is made before
    // it goes.
    g_data_file_send_hooks.send_replace = [](const char* id, const char* name, const uint8_t* bytes, uint64_t size,
                                             Arena* arena) {
        if (g_replace_ok) g_replaces.push_back({id, name, std::string((const char*)bytes, size)});
        arena_free(arena);
        return g_replace_ok;
    };
    // These two together make the test a participant in a host's workspace.
    g_net_fakes.role = NET_ROLE_CLIENT;
    ctx->viewing_host_workspace = 1;
    const char* names[] = {"name"};
    const uint8_t types[] = {0};
    const char* id = "aaaaaaaa-0000-4000-8000-000000000001";
    // Makes the host's file known by its description alone, under the name host.csv, which is the
    // name that must be sent, not the picked file's h.csv.
    net_client_apply_asset_meta_create(id, "host.csv", 3, "", names, types, 1);
    std::string path = dir_.file("h.csv");
    std::string csv = "name\n";
    while (csv.size() <= (1u << 20) + 100) csv += "A\n";
    write_file(path, csv);
    // Stops at n sends, at the first status line, or after 2000 rounds of 2 ms, about four
    // seconds. g_status must be empty when it is called, or it returns without flushing.
    auto flush_until_sent = [&](size_t n) {
        for (int i = 0; i < 2000 && g_replaces.size() < n && g_status.empty(); i++) {
            flush_replace();
            usleep(2000);
        }
    };
    answer(id, path, 1);
    flush_until_sent(1);
    ASSERT_EQ(g_replaces.size(), 1u);
    EXPECT_EQ(g_replaces[0].id, id);
    EXPECT_EQ(g_replaces[0].name, "host.csv");
    EXPECT_TRUE(g_replaces[0].bytes == csv) << "the whole file, past the dialog's first MiB";
    EXPECT_TRUE(g_boxes.empty());

    // The session refuses the send; the connection changes while the file is read.
    g_replace_ok = false;
    answer(id, path, 1);
    // Waits for a second send that never comes, so it ends on the status line that reports the
    // refusal.
    flush_until_sent(2);
    ASSERT_FALSE(g_status.empty());
    EXPECT_EQ(g_status.back(), "data file replace failed (send)");
    g_replace_ok = true;
    // Without this the old line would end the next wait at once and be taken for its result.
    g_status.clear();
    answer(id, path, 1);
    // Set after the answer was accepted and before the flush, so the connection must be checked
    // again when the file has been read.
    g_net_fakes.role = NET_ROLE_NONE;  // the link went while the file was read
    flush_until_sent(2);
    ASSERT_FALSE(g_status.empty());
    EXPECT_EQ(g_status.back(), "replace cancelled (connection changed)");
    // Still the first send only: neither the refused nor the cancelled one got through.
    EXPECT_EQ(g_replaces.size(), 1u);
    ctx->viewing_host_workspace = 0;
    g_data_file_send_hooks = {};
}
