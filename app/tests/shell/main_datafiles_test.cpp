// ctest-labels: datafiles shell
// The real program under Xvfb, driven by events in the window system's queue, with the file
// dialogs answered by the test: "+ Data", sales.csv, TEXT, NUMBER and DATE picked from the type
// lists, "Upload File"; then "Replace" with the header reordered (the new rows land) and with an
// extra column (refused, the old rows stay); then "Delete" twice within 750 ms (the file and its
// tables go). What the databases hold is read back; pictures of both panels are kept for a
// person to look at.
#include "core/time_mono.h"
#include "panels/files.h"
#include "panels/ui_add_data_panel.h"
#include "panels/ui_data_panel.h"
#include "platform/window/sapp.h"
#include "shell/filedialog_worker.h"
#include "shell/g3.h"
#include "shell/input_testing.h"
#include "shell/main.h"
#include "shell/prebuilt_seed.h"
#include "storage/qel_db_duckdb.h"
#include "support/program_script.h"
#include "support/temp_dir.h"
#include "toolkit/ui_lib_runtime.h"

#include <duckdb.h>
#include <gtest/gtest.h>
#include <stb/stb_ds.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <string>
#include <vector>

namespace {

struct Script : ProgramScript {
    std::string pick;
    std::string file_id;
    int64_t rows_uploaded = -1, rows_replaced = -1, rows_after_refusal = -1, tables_after_delete = -1;
    int columns_registered = -1;
    int chevrons = -1;
    bool add_data_shown = false, data_listed = false, updated_shown = false, deleted = false;
    std::vector<std::string> messages;
    std::mutex lock;  // messages: the dialog thread writes them
    int shot_rc[2] = {-1, -1};
} s;

int fake_open(const char*, const char*, const char* const*, int, char* out, int cap)
{
    snprintf(out, (size_t)cap, "%s", s.pick.c_str());
    return 1;
}
int fake_save(const char*, char*, int) { return 0; }
int fake_message(const char* title, const char*, const char*, const char*, int)
{
    std::lock_guard<std::mutex> g(s.lock);
    s.messages.push_back(title);
    return 1;
}
bool fake_available(void) { return true; }
const FdwDialogs k_dialogs = {fake_available, fake_open, fake_save, fake_message};

void write(const std::string& path, const std::string& text)
{
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_TRUE(f);
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
}

// The program's press clocks (its UI runtime's, which times an armed button, and its input
// layer's) held by the script: between the two presses of a delete they move by what the script
// says, however long a loaded machine takes to draw the frames in between.
struct HeldClock {
    bool on = false;
    double ui_s = 0.0;
    uint64_t input_ms = 0;
    double (*real_ui)(void*) = nullptr;
} g_clock;
double held_ui_now(void*) { return g_clock.ui_s; }
uint64_t held_input_now(void) { return g_clock.input_ms; }
void clock_hold()
{
    UiContext* ui = ui_lib_runtime_context();
    g_clock.real_ui = ui->backend.now_seconds;
    g_clock.ui_s = g_clock.real_ui(ui->backend.user);
    g_clock.input_ms = time_mono_now_ms();
    ui->backend.now_seconds = held_ui_now;
    input_testing_set_clock(held_input_now);
    g_clock.on = true;
}
void clock_advance(double seconds)
{
    g_clock.ui_s += seconds;
    g_clock.input_ms += (uint64_t)(seconds * 1000.0);
}
void clock_release()
{
    if (!g_clock.on) return;
    input_testing_set_clock(nullptr);
    if (UiContext* ui = ui_lib_runtime_context()) ui->backend.now_seconds = g_clock.real_ui;
    g_clock.on = false;
}

// One number from the program's own analytics connection (UI thread); -1 when it fails.
int64_t duck_count(const std::string& sql)
{
    duckdb_result r;
    if (duckdb_query(db_duckdb_conn(g3_context()->db), sql.c_str(), &r) != DuckDBSuccess) {
        duckdb_destroy_result(&r);
        return -1;
    }
    int64_t n = duckdb_value_int64(&r, 0, 0);
    duckdb_destroy_result(&r);
    return n;
}

// The id as the table names carry it: dashes as underscores.
std::string table_id()
{
    std::string t = s.file_id;
    for (char& c : t)
        if (c == '-') c = '_';
    return t;
}

void next(int step) { script_next(&s, step); }
void fail(const std::string& why) { script_fail(&s, why); }

bool messages_include(const char* title)
{
    std::lock_guard<std::mutex> g(s.lock);
    for (const std::string& m : s.messages)
        if (m == title) return true;
    return false;
}

void test_frame(void)
{
    if (!script_frame_begin(&s, 4000)) return;
    const uint64_t since = script_since(&s);
    switch (s.step) {
    case 0:  // the data panel, as the workspace panel will open it
        if (!script_workspace_up(&s)) return;
        ui_data_panel_show();
        next(1);
        return;
    case 1:  // "+ Data" picks sales.csv
        if (since < 3) return;
        s.pick = s.dir + "/../sales.csv";
        if (script_click_label("+ Data")) next(2);
        return;
    case 2:  // the columns with their type boxes
        if (!ui_add_data_panel_is_visible() || ui_add_data_panel_column_count() != 3 || since < 5) return;
        s.add_data_shown = true;
        s.chevrons = 0;
        {
            UiContext* ui = ui_lib_runtime_context();
            for (uint32_t i = 0; i < ui->draw_list.count; i++)
                s.chevrons += ui->draw_list.cmds[i].kind == UI_CMD_ICON && ui->draw_list.cmds[i].as.icon.handle != 0;
        }
        s.shot_rc[0] = script_screenshot(s.shots, "add_data.png");
        next(3);
        return;
    case 3:  // the first column still showing "TYPE" opens its list
    case 5:
    case 7:
        if (since < 3) return;
        if (script_click_label("TYPE", 0)) next(s.step + 1);
        return;
    case 4:
    case 6:
    case 8: {  // the list's entry: TEXT, NUMBER, DATE in column order
        if (since < 3) return;
        const char* want = s.step == 4 ? "TEXT" : s.step == 6 ? "NUMBER" : "DATE";
        if (script_click_label(want)) next(s.step == 8 ? 9 : s.step + 1);
        return;
    }
    case 9:
        if (since < 3) return;
        if (script_click_label("Upload File")) next(10);
        return;
    case 10: {  // the data panel lists the new file
        const DataFile* f = script_file_named("sales.csv");
        if (!f || !ui_data_panel_is_visible() || since < 5) {
            // A press the loaded machine lost leaves the panel as it was: pressed once more, as a
            // user would. What the panel says is kept should the file never come.
            if (since == 300 && ui_add_data_panel_is_visible() && !ui_add_data_panel_uploading())
                script_click_label("Upload File");
            if (since > 1500)
                fail(std::string("no file listed after the upload (panel says \"") + ui_add_data_panel_warning() +
                     "\")");
            return;
        }
        s.file_id = f->id;
        s.columns_registered = f->column_count;
        s.rows_uploaded = duck_count("SELECT count(*) FROM d_" + table_id());
        float x, y;
        s.data_listed = script_label_at("sales.csv", &x, &y);
        s.updated_shown = false;
        UiContext* ui = ui_lib_runtime_context();
        for (uint32_t i = 0; i < ui->draw_list.count; i++) {
            const UiCmd& c = ui->draw_list.cmds[i];
            if (c.kind == UI_CMD_TEXT && c.as.text.len > 9 && memcmp(c.as.text.str, "Updated: ", 9) == 0)
                s.updated_shown = true;
        }
        // Replace with the header reordered. sales.csv is the newest file: its row is first.
        write(s.dir + "/../reordered.csv", "day,amount,region\n2024-02-01,5,East\n2024-02-02,6,West\n2024-02-03,7,"
                                           "North\n2024-02-04,8,South\n");
        s.pick = s.dir + "/../reordered.csv";
        if (script_click_label("Replace", 0)) next(11);
        return;
    }
    case 11:
        if (duck_count("SELECT count(*) FROM d_" + table_id()) != 4) {
            if (since > 600)
                fail("the replacement did not land (" +
                     std::to_string(duck_count("SELECT count(*) FROM d_" + table_id())) + " rows, " +
                     std::to_string(s.messages.size()) + " messages" +
                     (s.messages.empty() ? std::string() : ": " + s.messages[0]) + ")");
            return;
        }
        s.rows_replaced = 4;
        write(s.dir + "/../extra.csv", "region,amount,day,more\nA,1,2024-01-01,x\n");
        s.pick = s.dir + "/../extra.csv";
        if (script_click_label("Replace", 0)) next(12);
        return;
    case 12:  // a press that a loaded machine lost is made again
        if (!messages_include("Replace canceled")) {
            if (since % 150 == 149) script_click_label("Replace", 0);
            return;
        }
        s.rows_after_refusal = duck_count("SELECT count(*) FROM d_" + table_id());
        next(13);
        return;
    case 13:  // "Delete" once: the file's button shows armed in the picture
        if (since < 5) return;
        if (!g_clock.on) clock_hold();
        if (script_click_label("Delete", 0)) next(14);
        return;
    case 14:
        if (since < 4) return;
        s.shot_rc[1] = script_screenshot(s.shots, "data_panel.png");
        clock_advance(0.3);  // the second press comes 0.3 s after the first on the press clock
        next(15);
        return;
    case 15:  // then presses a few frames apart until the file goes (a press a loaded machine
              // lost is made again; the held clock keeps every one inside the window)
        if (script_file_named("sales.csv")) {
            if (since > 3000) {
                fail("the second press did not delete");
            } else if (since % 4 == 0) {
                script_click_label("Delete", 0);
            }
            return;
        }
        clock_release();
        s.deleted = true;
        s.tables_after_delete = duck_count("SELECT count(*) FROM information_schema.tables WHERE table_name LIKE '%" +
                                           table_id() + "'");
        sapp_request_quit();
        return;
    }
}

}  // namespace

using MainDataFiles = ProgramScriptTest;

TEST_F(MainDataFiles, UploadsReplacesAndDeletesADataFileFromThePanels)
{
    script_seed_demo(tmp, &s);
    write(s.dir + "/../sales.csv", "region,amount,day\nNorth,1,2024-01-01\nSouth,2,2024-01-02\nEast,3,2024-01-03\n");
    filedialog_worker_set_dialogs(&k_dialogs);
    const std::string failure = script_run(&s, test_frame);
    input_testing_set_clock(nullptr);  // a script that stopped early leaves no held clock behind
    g_clock.on = false;
    filedialog_worker_set_dialogs(nullptr);
    ASSERT_EQ(failure, "");

    EXPECT_TRUE(s.add_data_shown);
    EXPECT_GE(s.chevrons, 3) << "each type box can be opened";
    EXPECT_EQ(s.columns_registered, 3);
    EXPECT_EQ(s.rows_uploaded, 3);
    EXPECT_TRUE(s.data_listed);
    EXPECT_TRUE(s.updated_shown);
    EXPECT_EQ(s.rows_replaced, 4);
    EXPECT_EQ(s.rows_after_refusal, 4) << "an extra column keeps the old rows";
    EXPECT_TRUE(s.deleted);
    EXPECT_EQ(s.tables_after_delete, 0);
    EXPECT_EQ(s.shot_rc[0], 0);
    EXPECT_EQ(s.shot_rc[1], 0);
}
