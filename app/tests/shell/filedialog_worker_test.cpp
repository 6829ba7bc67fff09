// ctest-labels: demo shell filesafety
#include "shell/filedialog_worker.h"
#include "collab/net.h"
#include "support/gate.h"
#include "support/temp_dir.h"
#include "support/x_windows.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <algorithm>
#include <chrono>
#include <string.h>
#include <string>
#include <filesystem>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <thread>
#include <vector>

// Scripted answers for the dialogs: what the user picks, and what was shown.
static struct {
    Gate* gate;  // when set, the open dialog waits for the test
    std::string pick;
    int save_answer;
    int message_answer;
    std::vector<std::string> messages;  // "title|text|buttons|icon"
} s_fake;

static struct {
    int adp_calls, replace_calls, stop_calls, role, attach_calls;
    std::string path;
    std::string bytes;
    bool has_data;
    uint64_t size;
    std::string status;
    std::vector<std::string> names;
} s_seen;

static int fake_open(const char*, const char*, const char* const*, int, char* out, int cap)
{
    if (s_fake.gate) s_fake.gate->wait();
    if (s_fake.pick.empty()) return 0;
    snprintf(out, (size_t)cap, "%s", s_fake.pick.c_str());
    return 1;
}
static int fake_save(const char*, char* out, int cap)
{
    if (!s_fake.save_answer) return 0;
    snprintf(out, (size_t)cap, "%s", s_fake.pick.c_str());
    return 1;
}
static int fake_message(const char* title, const char* text, const char* buttons, const char* icon, int)
{
    s_fake.messages.push_back(std::string(title) + "|" + text + "|" + buttons + "|" + icon);
    return s_fake.message_answer;
}
static bool fake_available(void) { return true; }
static const FdwDialogs k_fake = {fake_available, fake_open, fake_save, fake_message};

static void seen_names(const char* const* names, uint64_t count)
{
    s_seen.names.clear();
    for (uint64_t i = 0; i < count; i++) s_seen.names.push_back(names[i]);
}
static void seen_adp(const char* path, const char* const* names, uint64_t count, const char*, void* data,
                     uint64_t size, Arena* arena)
{
    s_seen.adp_calls++;
    seen_names(names, count);
    s_seen.path = path;
    s_seen.has_data = data != nullptr;
    s_seen.size = size;
    arena_free(arena);
}
static void seen_replace(const char*, uint8_t, const char* path, const char* const* names, uint64_t count,
                         const char*, void* data, uint64_t size, Arena* arena)
{
    s_seen.replace_calls++;
    seen_names(names, count);
    s_seen.path = path;
    s_seen.has_data = data != nullptr;
    s_seen.size = size;
    arena_free(arena);
}
static void seen_attach(const FdwCellAttach*, const char* base_name, void* data, uint64_t size, Arena* arena)
{
    s_seen.attach_calls++;
    s_seen.path = base_name;
    s_seen.has_data = data != nullptr;
    s_seen.bytes = data ? std::string((const char*)data, size) : "";
    arena_free(arena);
}
static void seen_stop(void) { s_seen.stop_calls++; }
static void seen_status(const char* text) { s_seen.status = text; }

// Polls like the frame loop until the live dialog has been collected (bounded, generously: a
// loaded machine may take seconds to end a dialog program).
static void drain(void)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (filedialog_worker_busy() && std::chrono::steady_clock::now() < until) {
        filedialog_worker_poll();
        if (filedialog_worker_busy()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_FALSE(filedialog_worker_busy());
}

// Runs one CSV pick to its end with the refusal's log line kept off the test output.
static bool adp_choose_quietly(void)
{
    testing::internal::CaptureStderr();
    bool spawned = filedialog_worker_spawn_adp_choose();
    if (spawned) drain();
    testing::internal::GetCapturedStderr();
    return spawned;
}

// Whether a dialog window is up, and waits (bounded) for one.
static bool zenity_shown(void) { return !x_viewable_windows_named("zenity").empty(); }
static unsigned long zenity_wait_window(void)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        std::vector<unsigned long> w = x_viewable_windows_named("zenity");
        if (!w.empty()) return w[0];
        if (std::chrono::steady_clock::now() >= until) return 0;
        usleep(100000);
    }
}

class FileDialog : public ::testing::Test {
protected:
    void SetUp() override
    {
        s_fake.gate = nullptr;
        s_fake.pick.clear();
        s_fake.save_answer = 0;
        s_fake.message_answer = 0;
        s_fake.messages.clear();
        s_seen = {};
        static const FdwCompletions c = {nullptr, nullptr, seen_replace, seen_adp, seen_stop, seen_status};
        filedialog_worker_set_completions(&c);
        g_net_hooks = {};
        g_net_hooks.role = [] { return s_seen.role; };
        filedialog_worker_set_dialogs(&k_fake);
    }
    void TearDown() override
    {
        drain();
        filedialog_worker_set_dialogs(nullptr);
        filedialog_worker_set_completions(nullptr);
        g_net_hooks = {};
    }
    TempDir dir;
};

TEST_F(FileDialog, SecondRequestWhileOneIsOpenIsDroppedAndTheNextOneWorks)
{
    write_file(dir.file("a.csv"), "id,name\n1,x\n");
    Gate gate;
    s_fake.gate = &gate;
    s_fake.pick = dir.file("a.csv");
    ASSERT_TRUE(filedialog_worker_spawn_adp_choose());
    EXPECT_TRUE(filedialog_worker_busy());
    // Both dropped: neither is shown nor replaces the open request; the bytes' arena is freed.
    EXPECT_FALSE(filedialog_worker_spawn_adp_choose());
    filedialog_worker_spawn_message("t", "second", "info");
    Arena bytes = {};
    void* p = arena_alloc(&bytes, 16);
    memset(p, 1, 16);
    filedialog_worker_spawn_save_bytes("x.bin", p, 16, &bytes);
    EXPECT_EQ(bytes.begin, nullptr);
    filedialog_worker_poll();  // still open: nothing collected
    EXPECT_EQ(s_seen.adp_calls, 0);
    gate.release();
    drain();
    EXPECT_EQ(s_seen.adp_calls, 1);
    EXPECT_TRUE(s_seen.has_data);
    EXPECT_EQ(s_seen.size, 12u);
    EXPECT_TRUE(s_fake.messages.empty());
    s_fake.gate = nullptr;
    ASSERT_TRUE(filedialog_worker_spawn_adp_choose());
    drain();
    EXPECT_EQ(s_seen.adp_calls, 2);
}

TEST_F(FileDialog, CsvPickAcceptsOnlyDotCsvInAnyCase)
{
    struct Case {
        const char* name;
        bool accepted;
    } cases[] = {{"up.CSV", true}, {"up.csv", true}, {"up.Csv", true}, {"up.tsv", false},
                 {"up.csvx", false}, {"csv", false}, {"upcsv", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir.file(c.name), "a,b\n1,2\n");
        s_fake.pick = dir.file(c.name);
        s_fake.messages.clear();
        s_seen = {};
        ASSERT_TRUE(filedialog_worker_spawn_adp_choose());
        drain();
        EXPECT_EQ(s_seen.adp_calls, 1);
        EXPECT_EQ(s_seen.has_data, c.accepted);
        if (c.accepted) {
            EXPECT_TRUE(s_fake.messages.empty());
            EXPECT_EQ(s_seen.path, dir.file(c.name));
        } else {
            ASSERT_EQ(s_fake.messages.size(), 1u);
            EXPECT_EQ(s_fake.messages[0], "Unsupported file|Only .csv files can be uploaded.|ok|error");
            EXPECT_EQ(s_seen.size, 0u);
        }
    }
}

// A FIFO or a folder picked as a CSV would block the read (and every later dialog) or is no
// file at all: neither is opened, the user is told why, and nothing reaches the upload.
TEST_F(FileDialog, APickThatIsNoRegularFileIsRefusedWithItsReason)
{
    ASSERT_EQ(mkfifo(dir.file("pipe.csv").c_str(), 0600), 0);
    std::filesystem::create_directories(dir.file("folder.csv"));
    for (const char* name : {"pipe.csv", "folder.csv"}) {
        SCOPED_TRACE(name);
        s_fake.pick = dir.file(name);
        s_fake.messages.clear();
        s_seen = {};
        ASSERT_TRUE(adp_choose_quietly());
        EXPECT_EQ(s_seen.adp_calls, 1);
        EXPECT_FALSE(s_seen.has_data);
        EXPECT_EQ(s_seen.path, "");
        ASSERT_EQ(s_fake.messages.size(), 1u);
        EXPECT_EQ(s_fake.messages[0],
                  "Not a file|Only regular files can be used; the chosen item is a folder, a pipe or a device.|ok|error");
    }
}

// Both CSV picks read the first MiB for their checks (the upload and the replacement load from
// the path) and hand over the header names as the ingest reads them: the whole file decides the
// encoding, so a Windows-1252 byte past the first MiB makes the header's "é" two bytes of UTF-8.
TEST_F(FileDialog, CsvPicksReadTheFirstMebibyteAndTheHeaderAsTheIngestReadsIt)
{
    std::string big = "caf\xc3\xa9,n\n";
    while (big.size() < (3u << 20)) big += "x,1\n";
    big += "\xe9,2\n";  // not UTF-8: the file is Windows-1252 throughout
    write_file(dir.file("big.csv"), big);
    s_fake.pick = dir.file("big.csv");
    filedialog_worker_spawn_asset_replace("0f0e0d0c-0000-4000-8000-000000000001", 0);
    drain();
    EXPECT_EQ(s_seen.replace_calls, 1);
    EXPECT_EQ(s_seen.size, 1048576u);
    EXPECT_EQ(s_seen.names, (std::vector<std::string>{"caf\xc3\x83\xc2\xa9", "n"}));
    ASSERT_TRUE(filedialog_worker_spawn_adp_choose());
    drain();
    EXPECT_EQ(s_seen.size, 1048576u);
    EXPECT_EQ(s_seen.names.size(), 2u);
    // An empty file and a cancelled pick both come back as no data.
    write_file(dir.file("empty.csv"), "");
    s_fake.pick = dir.file("empty.csv");
    filedialog_worker_spawn_asset_replace("f", 0);
    drain();
    EXPECT_EQ(s_seen.replace_calls, 2);
    EXPECT_FALSE(s_seen.has_data);
    s_fake.pick.clear();
    filedialog_worker_spawn_asset_replace("f", 0);
    drain();
    EXPECT_EQ(s_seen.replace_calls, 3);
    EXPECT_FALSE(s_seen.has_data);
}

TEST_F(FileDialog, FailedSaveOfAnAttachmentIsReported)
{
    static const char bytes[] = "attachment";
    Arena a = {};
    void* p = arena_alloc(&a, sizeof bytes);
    memcpy(p, bytes, sizeof bytes);
    s_fake.save_answer = 1;
    s_fake.pick = dir.file("no-such-folder/out.bin");
    filedialog_worker_spawn_save_bytes("out.bin", p, sizeof bytes, &a);
    drain();
    EXPECT_EQ(s_seen.status, "save attachment failed");
    ASSERT_EQ(s_fake.messages.size(), 1u);
    EXPECT_NE(s_fake.messages[0].find("Save failed|The file could not be written to "), std::string::npos);

    // The same request to a writable place writes every byte and reports nothing.
    s_fake.messages.clear();
    s_seen.status.clear();
    a = {};
    p = arena_alloc(&a, sizeof bytes);
    memcpy(p, bytes, sizeof bytes);
    s_fake.pick = dir.file("out.bin");
    filedialog_worker_spawn_save_bytes("out.bin", p, sizeof bytes, &a);
    drain();
    EXPECT_EQ(read_file(dir.file("out.bin")), std::string(bytes, sizeof bytes));
    EXPECT_TRUE(s_fake.messages.empty());
    EXPECT_EQ(s_seen.status, "");
}

TEST_F(FileDialog, StopHostingOnlyOnYesWhileStillHosting)
{
    struct Case {
        int answer, role, stops;
    } cases[] = {{1, 1, 1}, {0, 1, 0}, {1, 0, 0}};
    for (const Case& c : cases) {
        s_fake.message_answer = c.answer;
        s_seen.role = c.role;
        s_seen.stop_calls = 0;
        filedialog_worker_spawn_confirm_stop_host("Stop hosting? 2 peers will be disconnected.");
        drain();
        EXPECT_EQ(s_seen.stop_calls, c.stops);
    }
    EXPECT_EQ(s_fake.messages.back(), "Stop hosting|Stop hosting? 2 peers will be disconnected.|yesno|warning");
}

// The real dialog program: a stand-in "zenity" on PATH records the arguments it was given.
class Zenity : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* p = getenv("PATH");
        old_path = p ? p : "";
        const char* d = getenv("DISPLAY");
        old_display = d ? d : "";
        setenv("DISPLAY", ":99", 1);
        s_seen = {};
        static const FdwCompletions c = {nullptr, nullptr, nullptr, seen_adp, nullptr, seen_status};
        filedialog_worker_set_completions(&c);
        filedialog_worker_set_dialogs(nullptr);
    }
    void TearDown() override
    {
        drain();
        setenv("PATH", old_path.c_str(), 1);
        setenv("DISPLAY", old_display.c_str(), 1);
        filedialog_worker_set_completions(nullptr);
    }
    std::string old_path, old_display;
    TempDir dir;
};

TEST_F(Zenity, MissingProgramReportsTheDialogUnavailable)
{
    setenv("PATH", dir.path().c_str(), 1);  // no zenity here
    EXPECT_FALSE(filedialog_worker_spawn_adp_choose());
    EXPECT_FALSE(filedialog_worker_busy());
    EXPECT_EQ(s_seen.status, "file dialog unavailable");
    // No display either way: unavailable too.
    s_seen.status.clear();
    setenv("PATH", old_path.c_str(), 1);
    unsetenv("DISPLAY");
    filedialog_worker_spawn_message("t", "x", "info");
    EXPECT_FALSE(filedialog_worker_busy());
    EXPECT_EQ(s_seen.status, "file dialog unavailable");
}

TEST_F(Zenity, ArgumentsReachTheProgramAsGivenWithoutAShell)
{
    // A chosen path with blanks, quotes and a command substitution arrives unchanged.
    std::string odd = dir.file("my $(touch pwned) 'q'.csv");
    write_file(odd, "a\n1\n");
    write_file(dir.file("answer"), odd + "\n");
    std::string script = "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + dir.file("args") +
                         "'; done\n/bin/cat '" + dir.file("answer") + "'\n";
    write_file(dir.file("zenity"), script);
    chmod(dir.file("zenity").c_str(), 0755);
    setenv("PATH", dir.path().c_str(), 1);
    ASSERT_TRUE(filedialog_worker_spawn_adp_choose());
    drain();
    EXPECT_EQ(s_seen.adp_calls, 1);
    EXPECT_EQ(s_seen.path, odd);
    EXPECT_TRUE(s_seen.has_data);
    EXPECT_EQ(read_file(dir.file("args")),
              "--file-selection\n--title=Choose a CSV file\n--file-filter=CSV files (*.csv) | *.csv *.CSV\n");
    struct stat st;
    EXPECT_NE(stat((dir.path() + "/pwned").c_str(), &st), 0);
    // A message's text is one argument and never read as markup.
    remove(dir.file("args").c_str());
    filedialog_worker_spawn_message("Replace canceled", "a \"quoted\" <b>text</b>; rm -rf x", "warning");
    drain();
    EXPECT_EQ(read_file(dir.file("args")),
              "--warning\n--title=Replace canceled\n--text=a \"quoted\" <b>text</b>; rm -rf x\n--no-markup\n");
}

TEST_F(Zenity, AnAnswerThatIsNotOneWholeNameIsRefusedPlainly)
{
    // zenity ends its answer with one line end; without it the name may be cut.
    write_file(dir.file("a.csv"), "a\n1\n");
    write_file(dir.file("answer"), dir.file("a.csv"));
    std::string script = "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + dir.file("args") +
                         "'; done\n/bin/cat '" + dir.file("answer") + "'\n";
    write_file(dir.file("zenity"), script);
    chmod(dir.file("zenity").c_str(), 0755);
    setenv("PATH", dir.path().c_str(), 1);
    ASSERT_TRUE(adp_choose_quietly());
    EXPECT_EQ(s_seen.adp_calls, 1);
    EXPECT_FALSE(s_seen.has_data);
    EXPECT_NE(read_file(dir.file("args")).find("--error\n--title=File name unreadable\n"), std::string::npos)
        << read_file(dir.file("args"));
}

// ---- The real dialog program under the test display, driven like a user with xdotool.

class RealZenity : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* d = getenv("DISPLAY");
        if (!d || !d[0]) GTEST_SKIP() << "needs a display (scripts/test runs the tests under Xvfb)";
        x_hold_display();  // the dialogs come and go one after another
        ASSERT_EQ(system("command -v zenity >/dev/null && command -v xdotool >/dev/null"), 0)
            << "zenity and xdotool come from scripts/setup";
        for (const char* k : {"HOME", "XDG_CONFIG_HOME"}) {
            const char* v = getenv(k);
            saved_env.push_back({k, v ? v : ""});
        }
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        saved_cwd = cwd;
        // A home of its own; without "recent files" the open dialog starts in the working folder.
        std::filesystem::create_directories(home.path() + "/.config/gtk-3.0");
        write_file(home.path() + "/.config/gtk-3.0/settings.ini", "[Settings]\ngtk-recent-files-enabled=false\n");
        setenv("HOME", home.path().c_str(), 1);
        setenv("XDG_CONFIG_HOME", (home.path() + "/.config").c_str(), 1);
        ASSERT_EQ(chdir(dir.path().c_str()), 0);
        s_seen = {};
        static const FdwCompletions c = {seen_attach, nullptr, seen_replace, seen_adp, nullptr, seen_status};
        filedialog_worker_set_completions(&c);
        filedialog_worker_set_dialogs(nullptr);
        g_net_hooks = {};
        g_net_hooks.role = [] { return 0; };
        started = true;
    }
    void TearDown() override
    {
        if (!started) return;
        // A dialog the test did not close goes, so that the worker and the next test go on.
        x_kill_windows_named("zenity");
        drain();
        filedialog_worker_set_completions(nullptr);
        g_net_hooks = {};
        if (chdir(saved_cwd.c_str()) != 0) ADD_FAILURE() << "cannot return to " << saved_cwd;
        for (auto& [k, v] : saved_env) {
            if (v.empty()) unsetenv(k.c_str());
            else setenv(k.c_str(), v.c_str(), 1);
        }
    }
    // Waits (bounded) for a zenity window, focuses it and types the keys, until that window has
    // gone: another test's window appearing on the shared display can take the focus away, so
    // the keys are typed again (at most twice more) while the window stays. A loaded machine
    // can take seconds to close a dialog that took its keys, and keys typed again then could
    // reach whatever comes next, so a retry waits long and never follows once another dialog
    // window is up: this one has been answered.
    void keys(const std::string& keys)
    {
        unsigned long id = zenity_wait_window();
        ASSERT_NE(id, 0u) << "no zenity window";
        std::string w = std::to_string(id);
        usleep(300000);  // the chooser fills its list after it is mapped
        bool gone = false, answered = false;
        for (int attempt = 0; attempt < 3 && !gone && !answered; attempt++) {
            std::string out;
            run_capture("xdotool windowraise " + w + " windowfocus --sync " + w + " && sleep 0.2 && xdotool key --delay 80 " +
                            keys,
                        &out);
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
            while (!gone && !answered && std::chrono::steady_clock::now() < until) {
                std::vector<unsigned long> up = x_viewable_windows_named("zenity");
                gone = std::find(up.begin(), up.end(), id) == up.end();
                answered = !gone && up.size() > 1;
                if (!gone && !answered) usleep(50000);
            }
        }
        // A window that took its keys but is slow to go is waited out, so the next step finds the
        // next dialog and not this one.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (answered && !gone && std::chrono::steady_clock::now() < until) {
            usleep(50000);
            gone = !x_window_viewable_named(id, "zenity");
        }
        EXPECT_TRUE(gone) << "the dialog did not take the keys " << keys;
    }
    TempDir dir, home;
    std::string saved_cwd;
    std::vector<std::pair<std::string, std::string>> saved_env;
    bool started = false;
};

// A name holding a line break is a legal name: open reads that file and no other, save writes
// that file and leaves the file named by its first line alone.
TEST_F(RealZenity, ANameWithALineBreakArrivesWhole)
{
    const std::string twin = "a.csv\nfrom-archive.csv";
    write_file(dir.file("a.csv"), "the other file");
    write_file(dir.file(twin), "picked");
    filedialog_worker_spawn_cell_attach(1, 2, "v", "", "");
    ASSERT_TRUE(filedialog_worker_busy());
    keys("Home Down Return");
    drain();
    EXPECT_EQ(s_seen.attach_calls, 1);
    EXPECT_EQ(s_seen.path, twin);
    EXPECT_EQ(s_seen.bytes, "picked");

    write_file(dir.file("report"), "kept");
    static const char bytes[] = "saved";
    Arena a = {};
    void* p = arena_alloc(&a, sizeof bytes - 1);
    memcpy(p, bytes, sizeof bytes - 1);
    filedialog_worker_spawn_save_bytes("report\n.txt", p, sizeof bytes - 1, &a);
    ASSERT_TRUE(filedialog_worker_busy());
    keys("Return");
    drain();
    EXPECT_EQ(read_file(dir.file("report")), "kept");
    EXPECT_EQ(read_file(dir.file("report\n.txt")), "saved");
    EXPECT_EQ(s_seen.status, "");
}

// A FIFO named like a CSV would block the open for good, and every later dialog with it.
TEST_F(RealZenity, AFifoPickedAsACsvIsRefusedAndTheNextDialogWorks)
{
    ASSERT_EQ(mkfifo(dir.file("data.csv").c_str(), 0600), 0);
    ASSERT_TRUE(filedialog_worker_spawn_adp_choose());
    keys("Home Return");
    keys("Return");  // the refusal's message box (its text is checked with scripted dialogs)
    drain();
    EXPECT_EQ(s_seen.adp_calls, 1);
    EXPECT_FALSE(s_seen.has_data);
    EXPECT_EQ(s_seen.path, "");
    filedialog_worker_spawn_message("Next", "The next dialog shows.", "info");
    ASSERT_TRUE(filedialog_worker_busy());
    keys("Return");
    drain();
}

// A dialog still open when the program ends closes with it (the child below is the program).
static const char* const DIALOG_CHILD_ENV = "BRINDLECOT_DIALOG_CHILD";

TEST(RealZenityChild, OpensADialogAndEnds)
{
    if (!getenv(DIALOG_CHILD_ENV)) GTEST_SKIP() << "run by RealZenity.ADialogLeftOpenClosesWithTheProgram";
    g_net_hooks = {};
    g_net_hooks.role = [] { return 0; };
    filedialog_worker_spawn_message("Left open", "Nobody answers this.", "info");
    ASSERT_TRUE(filedialog_worker_busy());
    ASSERT_NE(zenity_wait_window(), 0u);
    _exit(0);  // the dialog thread is still waiting for zenity
}

TEST_F(RealZenity, ADialogLeftOpenClosesWithTheProgram)
{
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string out;
    int rc = run_capture(std::string(DIALOG_CHILD_ENV) + "=1 '" + self +
                             "' --gtest_filter=RealZenityChild.OpensADialogAndEnds",
                         &out);
    ASSERT_EQ(rc, 0) << out;
    bool gone = false;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!gone && std::chrono::steady_clock::now() < until) {
        gone = !zenity_shown();
        if (!gone) usleep(50000);
    }
    EXPECT_TRUE(gone) << "the dialog outlived the program";
}
