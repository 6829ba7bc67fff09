// ctest-labels: foundation shell wiring
#include "core/time_mono.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// The program as a user starts it: it opens its window on the data directory, creates both
// databases and the identity there, and a window-close request ends it cleanly.
TEST(Startup, OpensTheDataDirectoryAndClosesCleanly)
{
    if (!getenv("DISPLAY")) GTEST_SKIP() << "needs a display (scripts/test runs under Xvfb)";
    TempDir tmp;
    std::string dir = tmp.path() + "/nested/data";
    std::string log = tmp.file("out.txt");
    pid_t pid = fork();
    if (pid == 0) {
        // One append-mode descriptor for both streams, so that neither overwrites the other.
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
        dup2(fd, 1);
        dup2(fd, 2);
        close(fd);
        execl(brindlecot_exe().c_str(), "brindlecot", "--data-dir", dir.c_str(), (char*)nullptr);
        _exit(127);
    }
    // Up once the identity is written.
    uint64_t until = time_mono_now_ms() + 60000;
    while (time_mono_now_ms() < until && read_file(log).find("Created new identity") == std::string::npos) {
        usleep(20000);
    }
    usleep(300000);  // a few frames
    kill(pid, SIGTERM);  // what a window manager's close turns into
    int status = 0;
    waitpid(pid, &status, 0);
    std::string out = read_file(log);
    ASSERT_TRUE(WIFEXITED(status)) << out;
    EXPECT_EQ(WEXITSTATUS(status), 0) << out;
    EXPECT_NE(out.find("Created new identity "), std::string::npos) << out;
    struct stat st;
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
    if (!getenv("DISPLAY")) GTEST_SKIP() << "needs a display (scripts/test runs under Xvfb)";
    TempDir tmp;
    write_file(tmp.file("plain"), "not a folder");
    std::string out;
    int rc = run_capture(brindlecot_exe() + " --data-dir " + tmp.file("plain") + "/sub", &out);
    EXPECT_EQ(rc, 1);
    EXPECT_NE(out.find("FATAL: db_open(" + tmp.file("plain") + "/sub) failed with code -5\n"), std::string::npos) << out;
}
