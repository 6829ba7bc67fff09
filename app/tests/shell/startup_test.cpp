// ctest-labels: foundation shell wiring hardening demo filesafety datasurvival
#include "core/time_mono.h"
#include "storage/db.h"
#include "support/temp_dir.h"
#include "support/x_windows.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <string.h>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// The pid of a running process started as `<exe> --data-dir <dir>`; 0 when there is none.
static pid_t process_on_data_dir(const std::string& dir)
{
    DIR* proc = opendir("/proc");
    if (!proc) return 0;
    pid_t found = 0;
    while (dirent* e = readdir(proc)) {
        pid_t pid = (pid_t)atoi(e->d_name);
        if (pid <= 0) continue;
        std::string cmd = read_file(std::string("/proc/") + e->d_name + "/cmdline");
        std::string want = std::string("--data-dir") + '\0' + dir + '\0';
        if (cmd.size() >= want.size() && cmd.compare(cmd.size() - want.size(), want.size(), want) == 0) found = pid;
    }
    closedir(proc);
    return found;
}

// The program started on `dir` with both output streams in `log`.
static pid_t start_logged(const std::string& dir, const std::string& log)
{
    // Without the leak check in a sanitizer build: at exit it reports the few blocks the GL
    // driver keeps once SDL has unloaded it, from a module no suppression can name. The program's
    // own leaks are checked by the program tests that run it in-process, the driver kept loaded.
    std::vector<std::string> env;
    for (char** e = environ; *e; e++)
        if (strncmp(*e, "ASAN_OPTIONS=", 13) != 0) env.push_back(*e);
    const char* asan = getenv("ASAN_OPTIONS");
    env.push_back(std::string("ASAN_OPTIONS=") + (asan && *asan ? std::string(asan) + ":" : "") + "detect_leaks=0");
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe = brindlecot_exe();
    pid_t pid = fork();
    if (pid == 0) {
        // One append-mode descriptor for both streams, so that neither overwrites the other.
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
        dup2(fd, 1);
        dup2(fd, 2);
        close(fd);
        execle(exe.c_str(), "brindlecot", "--data-dir", dir.c_str(), (char*)nullptr, envp.data());
        _exit(127);
    }
    return pid;
}

static bool wait_for_text(const std::string& log, const std::string& text, uint64_t ms)
{
    uint64_t until = time_mono_now_ms() + ms;
    while (time_mono_now_ms() < until && read_file(log).find(text) == std::string::npos) usleep(20000);
    return read_file(log).find(text) != std::string::npos;
}

// The program as a user starts it: it opens its window on the data directory, creates both
// databases and the identity there, installs the demo workspace and opens it in a second
// window (a process of its own on the demo's folder), and a window-close request ends each
// of them cleanly.
TEST(Startup, OpensTheDataDirectoryAndTheDemoWindowAndBothCloseCleanly)
{
    x_hold_display();  // the program starts and ends here, maybe more than once
    if (!getenv("DISPLAY")) GTEST_SKIP() << "needs a display (scripts/test runs under Xvfb)";
    // The demo process is started detached; as the subreaper this test adopts it and can
    // collect its exit status.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    TempDir tmp;
    std::string dir = tmp.path() + "/nested/data";
    std::string demo_dir = dir + "/prebuilt/Orrindale-Ventry-V1";
    std::string log = tmp.file("out.txt");
    pid_t pid = start_logged(dir, log);
    // Up once the identity is written; the demo window is up once it has loaded the identity
    // the installer gave it.
    wait_for_text(log, "Created new identity", 60000);
    wait_for_text(log, "Loaded identity", 60000);
    usleep(300000);  // a few frames
    pid_t demo = process_on_data_dir(demo_dir);
    kill(pid, SIGTERM);  // what a window manager's close turns into
    int status = 0;
    waitpid(pid, &status, 0);
    int demo_status = -1;
    if (demo > 0) {
        kill(demo, SIGTERM);
        waitpid(demo, &demo_status, 0);
    }
    prctl(PR_SET_CHILD_SUBREAPER, 0);
    std::string out = read_file(log);
    ASSERT_TRUE(WIFEXITED(status)) << out;
    EXPECT_EQ(WEXITSTATUS(status), 0) << out;
    EXPECT_NE(out.find("Created new identity "), std::string::npos) << out;
    EXPECT_NE(out.find("app_launch: opened " + demo_dir + "\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("opening the main install only"), std::string::npos) << out;
    ASSERT_GT(demo, 0) << "no demo window\n" << out;
    ASSERT_TRUE(WIFEXITED(demo_status)) << out;
    EXPECT_EQ(WEXITSTATUS(demo_status), 0) << out;
    // The demo window runs as the demo's own identity and installs nothing into its folder.
    EXPECT_EQ(out.find("Created new identity ", out.find("Created new identity ") + 1), std::string::npos) << out;
    EXPECT_NE(out.find("prebuilt seed: " + demo_dir + " is itself a prebuilt"), std::string::npos) << out;
    struct stat st;
    EXPECT_NE(stat((demo_dir + "/prebuilt").c_str(), &st), 0);
    EXPECT_NE(stat((demo_dir + "/brindlecot.db-wal").c_str(), &st), 0);
    EXPECT_NE(stat((demo_dir + "/data.db.wal").c_str(), &st), 0);
    EXPECT_EQ(stat((dir + "/brindlecot.db").c_str(), &st), 0);
    EXPECT_EQ(stat((dir + "/data.db").c_str(), &st), 0);
    // Shut down in order: the workers stopped before the databases closed, and both closed
    // cleanly (their write-ahead logs folded in and removed).
    EXPECT_NE(stat((dir + "/brindlecot.db-wal").c_str(), &st), 0);
    EXPECT_NE(stat((dir + "/data.db.wal").c_str(), &st), 0);
    EXPECT_EQ(out.find("WARN"), std::string::npos) << out;

    sqlite3* conn = nullptr;
    ASSERT_EQ(sqlite3_open_v2((dir + "/brindlecot.db").c_str(), &conn, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(conn, "SELECT version FROM schema_version", -1, &stmt, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(stmt, 0), 66);
    sqlite3_finalize(stmt);
    sqlite3_close(conn);
}

TEST(Startup, ADataDirectoryThatCannotBeMadeStopsWithItsCode)
{
    x_hold_display();  // the program starts and ends here, maybe more than once
    if (!getenv("DISPLAY")) GTEST_SKIP() << "needs a display (scripts/test runs under Xvfb)";
    TempDir tmp;
    write_file(tmp.file("plain"), "not a folder");
    std::string out;
    int rc = run_capture(brindlecot_exe() + " --data-dir " + tmp.file("plain") + "/sub", &out);
    EXPECT_EQ(rc, 1);
    EXPECT_NE(out.find("FATAL: db_open(" + tmp.file("plain") + "/sub) failed with code -5\n"), std::string::npos) << out;
}

// A damaged database past its header (here a block of data.db whose checksum no longer
// matches): the database's own text, the sentence naming the file and what to do, the FATAL
// line, exit code 1.
TEST(Startup, ADamagedDatabaseStopsWithASentenceNamingTheFile)
{
    x_hold_display();  // the program starts and ends here, maybe more than once
    if (!getenv("DISPLAY")) GTEST_SKIP() << "needs a display (scripts/test runs under Xvfb)";
    TempDir tmp;
    std::string dir = tmp.file("data");
    int open_rc = -99;
    db_destroy(db_create(dir.c_str(), &open_rc));
    ASSERT_EQ(open_rc, 0);
    FILE* f = fopen((dir + "/data.db").c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fseek(f, 4 * 4096, SEEK_SET), 0);
    ASSERT_EQ(fwrite(std::string(2000, 'Z').data(), 1, 2000, f), 2000u);
    fclose(f);
    std::string out;
    int rc = run_capture(brindlecot_exe() + " --data-dir " + dir, &out);
    EXPECT_EQ(rc, 1);
    EXPECT_NE(out.find("The database file " + dir + "/data.db is damaged or is not a Brindlecot database. Restore it "
                       "from a backup, or move it out of the data folder to start with an empty one.\nFATAL: db_open(" +
                       dir + ") failed with code -5\n"),
              std::string::npos)
        << out;
}

// Without a display the program would run unseen on SDL's fallback drivers and hold its data
// directory: it refuses before it takes the directory, with a plain message.
TEST(Startup, WithoutADisplayItRefusesAndTakesNothing)
{
    TempDir tmp;
    std::string dir = tmp.path() + "/data";
    struct Case { const char* name; std::string env; };
    const Case cases[] = {
        {"no display at all", "env -u DISPLAY -u WAYLAND_DISPLAY -u SDL_VIDEODRIVER "},
        {"only the offscreen driver", "env -u WAYLAND_DISPLAY SDL_VIDEODRIVER=offscreen "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out;
        int rc = run_capture(c.env + brindlecot_exe() + " --data-dir " + dir, &out);
        EXPECT_EQ(rc, 1);
        EXPECT_EQ(out, "Brindlecot needs a display and found none. Set DISPLAY (or WAYLAND_DISPLAY) to a running "
                       "display, or start it with ./scripts/run, which provides one.\n");
        struct stat st;
        EXPECT_NE(stat(dir.c_str(), &st), 0) << "the data directory was made";
    }
}

// A long but legal data directory: where the demo's folder could not hold its databases the
// start says so, installs no demo and opens no second window, and the window closes cleanly;
// where the directory itself cannot hold them the start stops with a plain message (the
// database library opens paths of at most 512 characters).
TEST(Startup, ALongDataDirectoryStartsWithoutTheDemoOrStopsPlainly)
{
    x_hold_display();  // the program starts and ends here, maybe more than once
    if (!getenv("DISPLAY")) GTEST_SKIP() << "needs a display (scripts/test runs under Xvfb)";
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    for (size_t length : {480u, 500u}) {
        SCOPED_TRACE(length);
        TempDir tmp;
        std::string dir = tmp.path() + "/";
        while (dir.size() < length) dir += std::string(std::min<size_t>(120, length - dir.size()), 'd') + "/";
        dir.resize(length);
        std::string log = tmp.file("out.txt");
        pid_t pid = start_logged(dir, log);
        if (length == 480u) {
            wait_for_text(log, "Created new identity", 60000);
            usleep(500000);  // a few frames: the second window would be started from the first
            kill(pid, SIGTERM);
        }
        int status = 0;
        uint64_t until = time_mono_now_ms() + 60000;
        while (waitpid(pid, &status, WNOHANG) == 0 && time_mono_now_ms() < until) usleep(20000);
        if (time_mono_now_ms() >= until) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        std::string out = read_file(log);
        ASSERT_TRUE(WIFEXITED(status)) << out;
        struct stat st;
        EXPECT_NE(stat((dir + "/prebuilt").c_str(), &st), 0) << out;
        if (length == 480u) {
            EXPECT_EQ(WEXITSTATUS(status), 0) << out;
            EXPECT_NE(out.find("prebuilt: the path to 'Orrindale-Ventry-V1' does not fit"), std::string::npos) << out;
            EXPECT_EQ(out.find("app_launch"), std::string::npos) << out;
            EXPECT_EQ(process_on_data_dir(dir + "/prebuilt/Orrindale-Ventry-V1"), 0);
        } else {
            EXPECT_EQ(WEXITSTATUS(status), 1) << out;
            EXPECT_NE(out.find("The data folder path is too long (500 characters)"), std::string::npos) << out;
        }
    }
    prctl(PR_SET_CHILD_SUBREAPER, 0);
}
