// ctest-labels: datafiles panelshape uifit
// The add-data panel's upload over real databases: 64 of 70 columns stored, a header past the
// loader's 512 columns, a name already taken, a bad date (no registration left, picks kept),
// closing the panel while the worker runs, and a second press held until the first upload ends;
// a participant's upload into the host's workspace (read whole off the UI thread, sent, the
// host's answers, a link that went); the panel's width by its columns, its grid's scrolling and
// its hit test over an open type list; the sentence of every file the ingest would refuse,
// picked through the dialog.
#include "panels/ui_add_data_panel.h"

#include "collab/net.h"
#include "editors/assets.h"

#include "panels/files.h"
#include "panels/ui_data_panel.h"
#include "shell/filedialog_worker.h"
#include "storage/db_query_assets.h"
#include "support/map_context_fixture.h"
#include "support/panel_shape_harness.h"
#include "toolkit/ui_kit.h"
#include "toolkit/ui_lib_dropdown.h"

#include <stb/stb_ds.h>

#include <gtest/gtest.h>

#include <cmath>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>

namespace {

// Drives the add-data panel from a chosen file to its outcome, with real files and databases and a
// recorded user interface. choose() stands in for the dialog, the picks give column types,
// ui_adp_do_upload starts the work, and ui_add_data_panel_tick must keep running for a background
// result to arrive. A local upload ends in files_local; a participant's goes to a faked sender and
// then waits for the host's answer. The panels and hooks are process-wide, so teardown lets
// uploads end before it hides panels and closes databases.
class AddDataPanel : public MapContextTest {
protected:
    void SetUp() override
    {
        MapContextTest::SetUp();
        p.init();
        ui_data_panel_init(&p.h.ctx);
        ui_add_data_panel_init(&p.h.ctx);
    }
    void TearDown() override
    {
        wait_idle();
        ui_add_data_panel_hide();
        ui_data_panel_hide();
        filedialog_worker_set_completions(nullptr);
        files_shutdown();
        p.done();
        MapContextTest::TearDown();
    }
    // The dialog's answer for a file written here: its header as the dialog reads it.
    void choose(const std::string& name, const std::string& csv)
    {
        std::string path = dir_.file(name);
        write_file(path, csv);
        Arena arena = {};
        CsvFileHeader header = {};
        ASSERT_EQ(csv_file_header(&arena, path.c_str(), &header), 0);
        // At most the first MiB is handed over, as the start of the file. For a longer file the
        // panel holds only a part, so an upload has to go back to the path for the rest.
        size_t n = csv.size() < (1u << 20) ? csv.size() : (1u << 20);
        void* data = arena_alloc(&arena, n);
        memcpy(data, csv.data(), n);
        // The header's names and the data both lie in this arena, which goes along with them by
        // address. Nothing here frees it after the call.
        ui_adp_choose_file_done(path.c_str(), (const char* const*)header.names, header.count, "", data, n, &arena);
    }
    void pick_all(int32_t pick = ADP_PICK_TEXT)
    {
        for (int32_t i = 0; i < ui_add_data_panel_column_count(); i++) ui_add_data_panel_set_pick(i, pick);
    }
    // Ticks until no upload runs or waits (bounded).
    // Until no upload runs; the bound (minutes) is a safety net for a loaded machine, not a budget.
    void wait_idle()
    {
        // The loop has to tick as well as sleep, because the tick is what moves a finished upload
        // on. 60000 rounds of 2 ms make about two minutes.
        for (int i = 0; i < 60000 && ui_add_data_panel_uploading(); i++) {
            ui_add_data_panel_tick();
            usleep(2000);
        }
    }
    std::string assets_named(const std::string& name)
    {
        // The count comes back as text, so callers compare it with "0" or "1".
        return sqlite_one("SELECT count(*) FROM assets WHERE filename = '" + name + "'");
    }
    PanelShapeHarness p;
};

// The session's sender as a participant sees it: what went, and whether it took the file.
struct SentUpload {
    NetFileColumns file;
    std::string bytes;
};
std::vector<SentUpload> g_sent;
bool g_send_ok = true;

bool fake_send_ingest(const NetFileColumns* file, const uint8_t* bytes, uint64_t size, Arena* arena)
{
    // A refused send is not recorded, so g_sent.size() counts only the sends that were taken. The
    // bytes are copied before the arena goes, since they may live in it.
    if (g_send_ok) g_sent.push_back({*file, std::string((const char*)bytes, size)});
    // The arena is freed on both outcomes: the sender takes it over even when it returns false,
    // and the caller must not use it afterwards.
    arena_free(arena);
    return g_send_ok;
}

// A participant viewing the host's workspace, with the sender faked.
class ParticipantUpload : public AddDataPanel {
protected:
    void SetUp() override
    {
        // The base comes first because it sets up the context and panels that the lines below turn
        // into a participant's.
        AddDataPanel::SetUp();
        g_sent.clear();
        g_send_ok = true;
        g_data_file_send_hooks.send_ingest = fake_send_ingest;
        g_net_fakes.role = NET_ROLE_CLIENT;
        ctx->viewing_host_workspace = 1;
    }
    void TearDown() override
    {
        // This ends a wait for the host before the base teardown runs wait_idle. An answer that
        // never comes could otherwise hold that loop up to its bound.
        ui_add_data_panel_remote_upload_failed(nullptr);  // no answer left waiting
        ctx->viewing_host_workspace = 0;
        g_net_fakes.role = NET_ROLE_NONE;
        AddDataPanel::TearDown();
        // The sender is taken away last, so an upload that is still ending during the base
        // teardown finds the fake in place.
        g_data_file_send_hooks = {};
    }
    // Ticks until the read ended and went to the sender or failed (bounded).
    void tick_read(size_t sent_before)
    {
        // A warning also ends the loop, so one left over from an earlier attempt would stop it
        // before the first tick. Callers need an empty warning when they start.
        for (int i = 0; i < 60000 && g_sent.size() == sent_before && ui_add_data_panel_warning()[0] == 0; i++) {
            ui_add_data_panel_tick();
            usleep(2000);
        }
    }
    bool data_panel_row_shows(const std::string& name)
    {
        // Asking has a side effect: the data panel is opened and a frame is drawn, since the
        // harness can only look for text that was drawn.
        ui_data_panel_show();
        p.h.frame();
        return p.shows(name);
    }
};

// Each cell holds its row number, so wide_csv(2, 2) gives the lines "c0,c1", "0,0" and "1,1".
// Column sums are therefore easy to foretell: three rows add up to 0 + 1 + 2 = 3.
std::string wide_csv(int columns, int rows)
{
    std::string csv;
    for (int i = 0; i < columns; i++) csv += (i ? ",c" : "c") + std::to_string(i);
    csv += "\n";
    for (int r = 0; r < rows; r++) {
        for (int i = 0; i < columns; i++) csv += (i ? "," : "") + std::to_string(r);
        csv += "\n";
    }
    return csv;
}

}  // namespace

TEST_F(AddDataPanel, SeventyColumnsUploadTheFirst64AndTheDataPanelShowsTheFile)
{
    choose("sales.csv", wide_csv(70, 3));
    ASSERT_EQ(ui_add_data_panel_column_count(), 64);
    EXPECT_STREQ(ui_add_data_panel_column_name(63), "c63");
    pick_all(ADP_PICK_NUMBER);
    ui_adp_do_upload();
    EXPECT_TRUE(ui_add_data_panel_uploading());
    wait_idle();
    EXPECT_STREQ(ui_add_data_panel_warning(), "");
    EXPECT_EQ(assets_named("sales.csv"), "1");
    std::string id = sqlite_one("SELECT id FROM assets WHERE filename = 'sales.csv'");
    // The result "64:1" means 64 stored columns whose lowest type is 1, so none of them fell back
    // to 0, the type of text.
    EXPECT_EQ(sqlite_one("SELECT count(*) || ':' || min(column_type) FROM asset_columns WHERE asset_id = '" + id + "'"),
              "64:1");
    // Three rows were loaded and the 64th column sums to 0 + 1 + 2. The result "3.0" rather than
    // "3" shows that the values were stored as fractional numbers.
    EXPECT_EQ(duck_one("SELECT count(*) || ':' || sum(c63) FROM " + d_name(id)), "3:3.0");
    ASSERT_EQ(arrlen(files_local()), 1);
    // A finished upload swaps the panels: the add-data panel closes and the data panel opens with
    // the new file.
    EXPECT_FALSE(ui_add_data_panel_is_visible());
    EXPECT_TRUE(ui_data_panel_is_visible());
}

TEST_F(AddDataPanel, FailedUploadsLeaveNothingAndSayWhy)
{
    // This file takes the name used by the second case and is the single asset row that must
    // remain after each failure.
    add_csv("taken.csv", "name\nA\n");
    struct Case {
        const char* name;
        std::string file, csv;
        int32_t pick;
        const char* warning;  // a part of it
    };
    // The three cases fail for different reasons: the header's width, the registered name, and a
    // value that does not fit its type, month 13. Unlike 70 columns, which are cut to 64, 600
    // columns refuse the whole file.
    const Case cases[] = {
        {"over 512 columns", "wide.csv", wide_csv(600, 1), ADP_PICK_TEXT, "The header has 600 columns"},
        {"a name already taken", "taken.csv", "name\nB\n", ADP_PICK_TEXT, "Upload failed. Try again."},
        {"a bad date", "days.csv", "day\n2024-13-01\n", ADP_PICK_DATE, "is not a valid ISO 8601 date"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        choose(c.file, c.csv);
        pick_all(c.pick);
        testing::internal::CaptureStderr();
        ui_adp_do_upload();
        wait_idle();
        testing::internal::GetCapturedStderr();
        EXPECT_NE(std::string(ui_add_data_panel_warning()).find(c.warning), std::string::npos)
            << ui_add_data_panel_warning();
        EXPECT_EQ(sqlite_one("SELECT count(*) FROM assets"), "1") << "only the file that was there before";
        EXPECT_GT(ui_add_data_panel_column_count(), 0) << "the file and its picks stay for another try";
        EXPECT_FALSE(ui_add_data_panel_uploading());
    }
}

TEST_F(AddDataPanel, ClosingThePanelMidUploadStillLandsTheFile)
{
    // 20000 rows give the worker enough to do that the panel is likely to close while it runs.
    choose("late.csv", wide_csv(3, 20000));
    pick_all();
    ui_adp_do_upload();
    ui_add_data_panel_hide();  // Escape
    // The asset row is there from the press on, before the file reaches the registry. The loop
    // therefore ends when files_local gains the file, or early when the row is gone, and then the
    // assertion below fails at once.
    for (int i = 0; i < 60000 && assets_named("late.csv") == "1" && arrlen(files_local()) == 0; i++) {
        ui_add_data_panel_tick();
        usleep(2000);
    }
    ASSERT_EQ(arrlen(files_local()), 1);
    EXPECT_STREQ(files_local()[0].name.buffer, "late.csv");
}

TEST_F(AddDataPanel, ASecondPressWhileAnUploadRunsWaitsAndThenUploads)
{
    // The first file is made large so that its upload is still running when the second press
    // comes.
    choose("first.csv", wide_csv(4, 300000));
    pick_all();
    ui_adp_do_upload();
    // Closed and reopened with another file while the first loads.
    ui_add_data_panel_hide();
    choose("second.csv", "name\nB\n");
    pick_all();
    ui_add_data_panel_tick();
    // A row without a registry entry marks an upload that has begun but not ended. This is read
    // just before the press, because the state may change with any later tick.
    bool first_running = assets_named("first.csv") == "1" && arrlen(files_local()) == 0;
    ui_adp_do_upload();
    // Uploading covers a held press too, so wait_idle below does not return between the two
    // uploads.
    EXPECT_TRUE(ui_add_data_panel_uploading());
    // The hold can only be checked if the first upload was still running. The last expectation of
    // the test turns a run that was too quick into a failure, so it cannot pass without testing
    // the hold.
    if (first_running) {
        EXPECT_EQ(assets_named("second.csv"), "0") << "held while the first one runs";
    }
    wait_idle();
    EXPECT_EQ(assets_named("first.csv"), "1");
    EXPECT_EQ(assets_named("second.csv"), "1");
    EXPECT_EQ(arrlen(files_local()), 2);
    EXPECT_STREQ(ui_add_data_panel_warning(), "");
    EXPECT_TRUE(first_running) << "the first upload ended before the second press: the hold was not exercised";
}

TEST_F(AddDataPanel, TheWidthFollowsTheColumnCountUpToSixAndTheWindow)
{
    const UiTheme& t = p.h.ctx.theme;
    // The expected widths are rebuilt from the theme. The wide one is a gap and a border on both
    // sides, five gaps between six columns, and six cells of 7.5 font sizes each.
    float base = 22.5f * t.font_md_px;
    float six = 2.0f * (t.gap + t.border) + 5.0f * t.gap + 6.0f * 7.5f * t.font_md_px;
    ASSERT_GT(six, base);
    struct Case {
        const char* name;
        int columns, window_w;
        float want;
    };
    // Ten columns expect the width of six, and the 500 pixel window gives 0.9 * 500 = 450.
    const Case cases[] = {
        {"two columns fit the base width", 2, 1280, base},
        {"ten columns count as six", 10, 1280, six},
        {"a narrow window caps it at 90%", 10, 500, 450.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ui_kit_testing_set_window_size(c.window_w, 800);
        choose("w.csv", wide_csv(c.columns, 1));
        ui_kit_panel_show_centred(ui_add_data_panel());
        p.h.frame();
        EXPECT_NEAR(ui_add_data_panel()->floor_size.x, c.want, 0.5f);
    }
    // The window size outlives the test, so the usual one is put back for those that follow.
    ui_kit_testing_set_window_size(1280, 800);
}

TEST_F(AddDataPanel, ATallGridScrollsByTheWheelAndTheTypeListCountsAsThePanel)
{
    // A window 500 pixels high is too low for 64 rows, which forces the grid to scroll.
    ui_kit_testing_set_window_size(1280, 500);
    choose("tall.csv", wide_csv(64, 1));
    ui_kit_panel_show_centred(ui_add_data_panel());
    p.h.frame();
    p.h.frame();
    EXPECT_TRUE(p.shows("c0"));
    EXPECT_FALSE(p.shows("c63")) << "the last row lies below the visible grid";
    const UiCmd* first = p.last_text("c0");
    ASSERT_TRUE(first);
    // The pointer is put beside the drawn c0, inside the grid, before the wheel turns. The large
    // turn is meant to reach the end of the grid in one go.
    p.h.mouse(first->as.text.x + 4.0f, first->as.text.y + 20.0f);
    p.h.in.wheel = -40.0f;
    p.h.frame();
    p.h.frame();
    EXPECT_TRUE(p.shows("c63"));
    EXPECT_FALSE(p.shows("c0"));

    // A type list opened at the bottom reaches past the panel's edge: the pointer there is the panel's.
    ui_kit_testing_set_window_size(1280, 800);
    choose("one.csv", "name\nA\n");
    p.h.frame();
    p.click("TYPE");
    p.h.frame();
    UiRect list = p.h.ctx.dd.popup;
    ASSERT_GT(list.h, 0.0f) << "the type list is open";
    // The point lies 2 pixels inside the list's lower left corner. The plain panel test misses it
    // while the add-data panel's own test takes it, and once the list closes both must miss it.
    float x = list.x + 2.0f, y = list.y + list.h - 2.0f;
    ASSERT_FALSE(ui_kit_panel_hit(ui_add_data_panel(), x, y)) << "the list's foot lies outside the panel";
    EXPECT_TRUE(ui_add_data_panel_hit_test(x, y));
    ui_dropdown_close(&p.h.ctx);
    EXPECT_FALSE(ui_add_data_panel_hit_test(x, y));
}

TEST_F(ParticipantUpload, TheWholeFileGoesToTheHostAndItsAnswerEndsTheFlow)
{
    // Past the dialog's first MiB: the send carries the file as stored, every byte.
    std::string csv = "name,price,day\n";
    while (csv.size() <= (1u << 20) + 100) csv += "A,1,2024-01-01\n";
    choose("host.csv", csv);
    ui_add_data_panel_set_pick(0, ADP_PICK_TEXT);
    ui_add_data_panel_set_pick(1, ADP_PICK_NUMBER);
    ui_add_data_panel_set_pick(2, ADP_PICK_DATE);
    ui_adp_do_upload();
    EXPECT_TRUE(data_panel_row_shows("host.csv")) << "the data panel's busy row";
    tick_read(0);
    ASSERT_EQ(g_sent.size(), 1u) << ui_add_data_panel_warning();
    EXPECT_STREQ(g_sent[0].file.name, "host.csv");
    ASSERT_EQ(g_sent[0].file.count, 3);
    EXPECT_STREQ(g_sent[0].file.columns[2], "day");
    // The three types are packed into one number: text 0, number 1 and date 2 give 0 * 100 + 1 *
    // 10 + 2 = 12. A wrong type or order gives another number.
    EXPECT_EQ(g_sent[0].file.types[0] * 100 + g_sent[0].file.types[1] * 10 + g_sent[0].file.types[2], 12);
    EXPECT_EQ(g_sent[0].file.size, csv.size());
    EXPECT_TRUE(g_sent[0].bytes == csv);
    EXPECT_TRUE(ui_add_data_panel_uploading()) << "until the host answers";
    EXPECT_EQ(sqlite_one("SELECT count(*) FROM assets"), "0") << "nothing registered here";

    // The host's accepted answer carries the file's record: the mirror takes it first.
    std::string id = add_csv("host.csv", "name\nA\n");
    clear_and_get_all_files();
    uint8_t buf[4096];
    NetWb wb;
    net_wb_init(&wb, buf, sizeof buf);
    ASSERT_TRUE(net_host_append_asset_meta_entry(id.c_str(), &wb));
    NetRb rb;
    // The reader ends at wb.pos, the number of bytes written, so it cannot run on into the unused
    // rest of the buffer.
    net_rb_init(&rb, buf, wb.pos);
    ASSERT_TRUE(g_net_file_hooks.client_ingest_done);
    ASSERT_TRUE(g_net_file_hooks.client_ingest_done(&rb));
    // The mirror has to hold the file by the time the flow ends, because the data panel that opens
    // next shows the host's files.
    ASSERT_EQ(arrlen(files_host()), 1);
    EXPECT_STREQ(files_host()[0].name.buffer, "host.csv");
    EXPECT_FALSE(ui_add_data_panel_uploading());
    EXPECT_FALSE(ui_add_data_panel_is_visible());
    EXPECT_TRUE(ui_data_panel_is_visible());
}

TEST_F(ParticipantUpload, AnUploadThatDoesNotReachTheHostSaysWhyAndKeepsThePicks)
{
    struct Case {
        const char* name;
        std::string csv;  // written before the press; "" removes the file
        bool send_ok;
        const char* answer;  // the host's refusal; nullptr when none comes
        const char* warning;
    };
    const Case cases[] = {
        {"the file went before the press", "", true, nullptr, "Upload failed: cannot read file."},
        {"an empty file", "-", true, nullptr, ""},
        {"the session refused the send", "name\nA\n", false, nullptr, "Upload failed. Try again."},
        {"the host refused without a message", "name\nA\n", true, "", "Upload failed."},
        {"the host refused with one", "name\nA\n", true, "A data file named up.csv exists.",
         "A data file named up.csv exists."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The file is whole when it is chosen and is removed or rewritten only afterwards. The
        // panel thus holds a good header, and the trouble appears when the upload reads the file
        // again.
        choose("up.csv", "name\nA\n");
        pick_all();
        std::string path = dir_.file("up.csv");
        if (c.csv.empty()) unlink(path.c_str());
        else if (c.csv == "-") write_file(path, "");
        g_send_ok = c.send_ok;
        size_t before = g_sent.size();
        testing::internal::CaptureStderr();
        ui_adp_do_upload();
        // Two things end the wait: a recorded send, after which the host's answer is due, or the
        // end of the upload. A refused send is not recorded, so that case leaves by the second
        // way.
        for (int i = 0; i < 60000 && ui_add_data_panel_uploading() && g_sent.size() == before; i++) {
            ui_add_data_panel_tick();
            usleep(2000);
        }
        testing::internal::GetCapturedStderr();
        // An empty answer is still an answer, which is why the pointer is tested and not the text.
        // The panel then shows its own "Upload failed.", while a message from the host is shown as
        // it came.
        if (c.answer) {
            ASSERT_EQ(g_sent.size(), before + 1);
            EXPECT_TRUE(ui_add_data_panel_uploading());
            g_net_file_hooks.client_ingest_failed(c.answer);
        }
        EXPECT_STREQ(ui_add_data_panel_warning(), c.warning);
        EXPECT_FALSE(ui_add_data_panel_uploading());
        EXPECT_EQ(ui_add_data_panel_column_count(), 1) << "the file and its picks stay for another try";
        EXPECT_FALSE(data_panel_row_shows("up.csv")) << "no busy row left";
    }
}

// This process's address space now, in bytes.
static uint64_t address_space_now(void)
{
    // The VmSize line gives the size in kB, hence the factor 1024 at the end. If the file cannot
    // be opened or has no such line, the result is 0.
    FILE* f = fopen("/proc/self/status", "r");
    char line[256];
    uint64_t kib = 0;
    while (f && fgets(line, sizeof line, f))
        if (sscanf(line, "VmSize: %llu kB", (unsigned long long*)&kib) == 1) break;
    if (f) fclose(f);
    return kib * 1024;
}

TEST_F(ParticipantUpload, AFileTheMemoryCannotHoldIsRefusedWithoutStopping)
{
    // A sparse 2 GiB file, and an address space capped 512 MiB above what the process holds: the
    // whole-file read cannot get its buffer and must say so rather than stop the program.
    std::string path = dir_.file("huge.csv");
    int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    // The cast comes before the shift, because 2 << 30 is 2^31 and does not fit a 32-bit int.
    // Lengthening the file this way writes no data.
    ASSERT_EQ(ftruncate(fd, (off_t)2 << 30), 0);
    close(fd);
    struct rlimit old_limit;
    ASSERT_EQ(getrlimit(RLIMIT_AS, &old_limit), 0);
    struct rlimit capped = old_limit;
    capped.rlim_cur = (rlim_t)(address_space_now() + (512ull << 20));
    // The cap must not raise a soft limit that is already lower. Only the soft limit changes, so
    // the old value can be set again below without special rights.
    if (old_limit.rlim_cur != RLIM_INFINITY && old_limit.rlim_cur < capped.rlim_cur) capped.rlim_cur = old_limit.rlim_cur;
    ASSERT_EQ(setrlimit(RLIMIT_AS, &capped), 0);
    AdpFileRead job = {};
    bool started = adp_file_read_start(&job, path.c_str());
    for (int i = 0; started && i < 120000 && !adp_file_read_collect(&job); i++) usleep(1000);
    // The limit goes back before anything is asserted. A failed ASSERT_TRUE leaves the test at
    // once, and the rest of the program would then run under the cap.
    setrlimit(RLIMIT_AS, &old_limit);
    ASSERT_TRUE(started);
    EXPECT_FALSE(job.running);
    // The job ends like any other, with running cleared, and tells of the failure through its
    // status and error while data stays null.
    EXPECT_EQ(job.status, -1);
    EXPECT_EQ(job.error, ADP_READ_TOO_LARGE);
    EXPECT_EQ(job.data, nullptr);
    // The arena belongs to the job's owner, here the test, and is freed after a failed read too.
    arena_free(&job.arena);
    unlink(path.c_str());
}

TEST_F(ParticipantUpload, APressWhileTheHostHasNotAnsweredWaitsAndALostLinkEndsTheWait)
{
    choose("one.csv", "name\nA\n");
    pick_all();
    ui_adp_do_upload();
    tick_read(0);
    ASSERT_EQ(g_sent.size(), 1u);
    // Closed and reopened with another file while the host has not answered.
    ui_add_data_panel_hide();
    choose("two.csv", "name\nB\n");
    pick_all();
    ui_adp_do_upload();
    // The tick gives the held upload its chance to start, so the unchanged count shows a real hold
    // and not just a lack of ticks.
    ui_add_data_panel_tick();
    EXPECT_EQ(g_sent.size(), 1u) << "held until the host answers the first";
    // The refusal belongs to one.csv, which the panel no longer shows. It still has to end the
    // wait, or two.csv would never be sent.
    ui_add_data_panel_remote_upload_failed("refused");
    EXPECT_STREQ(ui_add_data_panel_warning(), "") << "the first file's refusal is not shown against the second";
    // One send is already recorded, so the wait is for the count to leave 1.
    tick_read(1);
    ASSERT_EQ(g_sent.size(), 2u);
    EXPECT_STREQ(g_sent[1].file.name, "two.csv");

    // The link goes before the host answers: no answer will come.
    g_net_fakes.role = NET_ROLE_NONE;
    // No hook reports the loss here; the tick itself has to notice that the role is no longer that
    // of a participant.
    ui_add_data_panel_tick();
    EXPECT_FALSE(ui_add_data_panel_uploading());
    EXPECT_STREQ(ui_add_data_panel_warning(), "Upload failed.");
}

TEST_F(ParticipantUpload, ALinkThatDropsAndComesBackBeforeTheAnswerEndsTheWait)
{
    // A participant reconnecting keeps its role, but the parked answer went with the old link.
    static uint32_t link = 5;
    auto saved = g_net_hooks.host_connection;
    g_net_hooks.host_connection = [] { return link; };
    choose("one.csv", "name\nA\n");
    pick_all();
    ui_adp_do_upload();
    tick_read(0);
    ASSERT_EQ(g_sent.size(), 1u);
    ui_add_data_panel_tick();
    EXPECT_TRUE(ui_add_data_panel_uploading()) << "the same link: still waiting";
    // The role stays that of a participant, so the changed number, 5 to 9, is the only sign that
    // the old link and its answer are gone.
    link = 9;  // lost and joined again
    ui_add_data_panel_tick();
    EXPECT_FALSE(ui_add_data_panel_uploading());
    EXPECT_STREQ(ui_add_data_panel_warning(), "Upload failed.");
    EXPECT_FALSE(data_panel_row_shows("one.csv")) << "no busy row left";
    // The hook is shared by the whole process. It is put back, and the number reset, so that later
    // or repeated runs start from the same state.
    g_net_hooks.host_connection = saved;
    link = 5;
}

TEST_F(ParticipantUpload, AnAcceptedAnswerWhoseRecordCannotBeReadEndsTheWait)
{
    choose("one.csv", "name\nA\n");
    pick_all();
    ui_adp_do_upload();
    tick_read(0);
    ASSERT_EQ(g_sent.size(), 1u);
    // The record stops short after its id: the answer was taken, no other will come.
    uint8_t buf[64];
    NetWb wb;
    net_wb_init(&wb, buf, sizeof buf);
    // Only the id is written and the reader stops at wb.pos, so reading the next field fails.
    net_wb_str8(&wb, "0b0e2f4c-5d6e-4f70-8192-a3b4c5d6e7f8");
    NetRb rb;
    net_rb_init(&rb, buf, wb.pos);
    ASSERT_TRUE(g_net_file_hooks.client_ingest_done);
    // The hook reports the unreadable record by returning false, but it must also end the upload.
    // Otherwise the busy row would stay and later presses would be held.
    EXPECT_FALSE(g_net_file_hooks.client_ingest_done(&rb));
    EXPECT_FALSE(ui_add_data_panel_uploading());
    EXPECT_STREQ(ui_add_data_panel_warning(), "Upload failed.");
    EXPECT_FALSE(data_panel_row_shows("one.csv")) << "no busy row left";
}

// The clip a command is drawn under: the scissor pushes before it, each within the one outside.
static UiRect clip_at(const std::vector<UiCmd>& cmds, const UiCmd* at)
{
    // The stack starts with a rectangle so large that a command outside any scissor counts as
    // unclipped.
    std::vector<UiRect> stack{UiRect{-1e9f, -1e9f, 2e9f, 2e9f}};
    for (const UiCmd& c : cmds) {
        // The command is found by its address, so it must point into this same vector and not to a
        // copy.
        if (&c == at) break;
        if (c.kind == UI_CMD_SCISSOR_PUSH) {
            // The new clip is the overlap with the one outside: 0 to 100 and a push of 80 to 130
            // leave 80 to 100. Rectangles that do not meet give a size of 0 rather than a negative
            // one.
            UiRect o = stack.back(), r = c.as.scissor.rect;
            float l = fmaxf(o.x, r.x), t = fmaxf(o.y, r.y);
            float rr = fminf(o.x + o.w, r.x + r.w), b = fminf(o.y + o.h, r.y + r.h);
            stack.push_back(UiRect{l, t, fmaxf(0.0f, rr - l), fmaxf(0.0f, b - t)});
        } else if (c.kind == UI_CMD_SCISSOR_PUSH_OVERLAY) {
            // An overlay's rectangle replaces the outer clip instead of being cut by it, so an
            // open list can reach past its panel.
            stack.push_back(c.as.scissor.rect);
        } else if (c.kind == UI_CMD_SCISSOR_POP && stack.size() > 1) {
            // The first rectangle is never popped, so back() always has something to return.
            stack.pop_back();
        }
    }
    return stack.back();
}

TEST_F(AddDataPanel, ALongColumnNameIsCutInsideItsCell)
{
    choose("long.csv", "project_owner_department_full_name,status\nA,open\n");
    ui_kit_panel_show_centred(ui_add_data_panel());
    p.h.frame();
    p.h.frame();
    const UiCmd* name = p.last_text("project_owner_department_full_name");
    const UiCmd* next = p.last_text("status");
    ASSERT_TRUE(name && next);
    ASSERT_LT(name->as.text.x, next->as.text.x) << "one row, the long name first";
    // Both pointers lead into the recorded commands, so no frame may be drawn between finding them
    // and working out their clips.
    UiRect clip = clip_at(p.h.backend.cmds, name);
    EXPECT_LE(clip.x + clip.w, next->as.text.x) << "the long name stops before the next column";
    // A cell is 7.5 font sizes wide in the width test above, so at least 7 must stay visible.
    // Without this bound, a name clipped away entirely would pass too.
    EXPECT_GE(clip.x + clip.w, name->as.text.x + 7.0f * p.h.ctx.theme.font_md_px) << "its own cell still shows";
    UiRect clip_next = clip_at(p.h.backend.cmds, next);
    EXPECT_GT(clip_next.x + clip_next.w, next->as.text.x) << "the next name is drawn";
}

TEST_F(AddDataPanel, SixtyColumnsKeepUploadFileInsideTheWindow)
{
    const float window_h = 1000.0f;
    ui_kit_testing_set_window_size(1280, (int)window_h);
    choose("wide.csv", wide_csv(60, 1));
    ui_kit_panel_show_centred(ui_add_data_panel());  // centred at its first, small size
    // The panel was centred while still small, so it gets several frames to grow to its content
    // before its place is measured.
    for (int i = 0; i < 4; i++) p.h.frame();
    UiRect r = ui_panel_rect(ui_add_data_panel());
    // A panel whose grid had collapsed would also end inside the window, so the height is checked
    // first.
    EXPECT_GT(r.h, 0.4f * window_h) << "the grid asked for much of the window";
    EXPECT_LE(r.y + r.h, window_h + 0.5f) << "the panel ends inside the window";
    const UiCmd* upload = p.last_text("Upload File");
    ASSERT_TRUE(upload);
    EXPECT_LT(upload->as.text.y, window_h);
    EXPECT_TRUE(p.shows("c0"));
    EXPECT_FALSE(p.shows("c59")) << "the rest scroll inside the grid";
    ui_kit_testing_set_window_size(1280, 800);
}

namespace {

// The dialog as the user answers it: the file they pick.
std::string g_picked;
int picked_open(const char*, const char*, const char* const*, int, char* out, int cap)
{
    // The path is cut to the caller's buffer and ends in a zero byte. Returning 1 reports that a
    // file was picked.
    snprintf(out, (size_t)cap, "%s", g_picked.c_str());
    return 1;
}
int picked_save(const char*, char*, int) { return 0; }
int picked_message(const char*, const char*, const char*, const char*, int) { return 1; }
bool picked_available(void) { return true; }
// The functions are matched to the struct's fields by position, so this order has to follow the
// order of the fields in FdwDialogs.
const FdwDialogs k_picked_dialogs = {picked_available, picked_open, picked_save, picked_message};

}  // namespace

TEST_F(AddDataPanel, EveryFileTheIngestWouldRefuseShowsItsSentenceInThePanel)
{
    filedialog_worker_set_dialogs(&k_picked_dialogs);
    struct Case {
        const char* name;
        std::string file, bytes;
        const char* sentence;  // its start
    };
    // The lengths are given because a plain C string would end at the first zero byte. Some
    // literals are split since an escape takes in the digits after it: "\xFE" would swallow the a,
    // and "\0" followed by 1 would read as a single octal escape.
    const Case cases[] = {
        {"empty", "empty.csv", "", "The first row (the header) is empty"},
        {"UTF-16", "utf16.csv", std::string("\xFF\xFE" "a\0,\0b\0\n\0" "1\0,\0" "2\0\n\0", 16),
         "The file is UTF-16 text."},
        {"a PNG renamed .csv", "picture.csv",
         std::string("\x89PNG\r\n\x1A\n\0\0\0\rIHDR\0\0\0\x10\0\0\0\x10\x08\x06\0\0\0", 32),
         "The file is not a CSV text file (it holds binary data)."},
        {"a column without a name", "gap.csv", "a,,b\n1,2,3\n", "Column 2 of the header has no name."},
        {"a name twice", "twice.csv", "id,name,ID\n1,x,2\n", "Columns 1 and 3 of the header are both named \"ID\"."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_picked = dir_.file(c.file);
        write_file(g_picked, c.bytes);
        // The data panel is open beforehand, so the checks below can see that a refusal replaces
        // it with the add-data panel.
        ui_data_panel_show();
        testing::internal::CaptureStderr();
        ui_add_data_panel_choose_file();
        // Polling hands the worker's finished result to this thread, so waiting without it would
        // never end the job. 2000 rounds of 2 ms bound the wait at about 4 seconds.
        for (int i = 0; i < 2000 && filedialog_worker_busy(); i++) {
            filedialog_worker_poll();
            usleep(2000);
        }
        testing::internal::GetCapturedStderr();
        std::string warning = ui_add_data_panel_warning();
        // Searching backwards from position 0 can match only at the very start, so this is a test
        // for a prefix. In the last case id and ID count as the same name, columns are numbered
        // from 1, and the later spelling is quoted.
        EXPECT_EQ(warning.rfind(c.sentence, 0), 0u) << warning;
        EXPECT_TRUE(ui_add_data_panel_is_visible());
        EXPECT_FALSE(ui_data_panel_is_visible());
        EXPECT_EQ(ui_add_data_panel_column_count(), 0);
        // Drawn in the panel: its first line is a start of the sentence.
        p.h.frame();
        EXPECT_TRUE(p.shows_start_of(warning));
        // With no columns taken over there is nothing to upload, so the button must be drawn
        // disabled.
        EXPECT_FALSE(p.enabled("Upload File"));
        ui_add_data_panel_hide();
    }
    EXPECT_EQ(sqlite_one("SELECT count(*) FROM assets"), "0");
    // The base teardown clears the completions but not the dialogs, so the fake ones are taken out
    // here.
    filedialog_worker_set_dialogs(nullptr);
}
