// ctest-labels: foundation shell hardening
#include "platform/os/os_crash.h"
#include "platform/os/os_crash_testing.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Provokes reports and faults in forked children and checks the logs they leave. A fault ends its
// process, so the parent reaps the child, works out the log's path from its pid, then reads and
// deletes the file. os_crash_report lets the process go on, while a signal caught by the installed
// handler is logged and still ends it. The name reader is tested directly, without a child. The
// directory given here must end in a slash, as none is added.
std::string crash_log_of(pid_t pid, const std::string& dir)
{
    return dir + std::to_string(pid) + "-Brindlecot.crash.log";
}

// readlink writes no closing zero, so one byte is kept free for it. The slash stays on the result:
// /a/b/test gives /a/b/.
std::string exe_dir()
{
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    buf[n] = 0;
    std::string s(buf);
    return s.substr(0, s.rfind('/') + 1);
}

// Runs `body` in a child process with standard error captured; returns the child's pid
// (already reaped), its wait status and what it wrote to standard error.
struct ChildResult {
    pid_t pid;
    // The raw value from waitpid, to be read with WIFEXITED, WIFSIGNALED and WTERMSIG.
    int status;
    std::string err;
};

template <typename F>
ChildResult run_child(F body)
{
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        // From here on, whatever the body writes to standard error lands in the pipe.
        dup2(fds[1], 2);
        // Crash logs are named by pid: one that an ended process with this pid left (another
        // test's death test, beside this binary or in /tmp) would pass for this child's.
        unlink(crash_log_of(getpid(), exe_dir()).c_str());
        unlink(crash_log_of(getpid(), "/tmp/").c_str());
        body();
        // Leaves without running the exit handlers or flushing the stdio buffers that the fork
        // copied from the test program.
        _exit(0);
    }
    // The parent must drop its own write end, or the read loop would never see the end of the
    // pipe.
    close(fds[1]);
    ChildResult r{pid, 0, {}};
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) r.err.append(buf, (size_t)n);
    close(fds[0]);
    // Waits only after the pipe is drained; a child blocked on a full pipe would otherwise never
    // end.
    waitpid(pid, &r.status, 0);
    return r;
}

// Held in a variable so that the compiler cannot see the bad access coming.
volatile uintptr_t g_bad_address = 0x10;

}  // namespace

// A C++ function of its own with external linkage, so that the fault log can name it.
namespace crash_probe {
// Must not be inlined, or it would have no stack frame of its own to be named in the log.
__attribute__((noinline)) void write_through(volatile int* where, int value)
{
    *where = value;
    // Emits no instruction; it only tells the compiler that memory may have changed.
    asm volatile("" ::: "memory");
}
}  // namespace crash_probe

TEST(FatalReport, WritesStandardErrorAndOneCrashLogHoldingTheLastReport)
{
    ChildResult r = run_child([] {
        os_crash_report("app/src/shell/first.cpp", "first_func: first problem", 11, "first_func");
        os_crash_report("app/src/shell/demo.cpp", "demo_func: something is wrong", 42, "demo_func");
    });
    // Neither report ends the process: the body returns and the child exits normally.
    ASSERT_TRUE(WIFEXITED(r.status));
    EXPECT_NE(r.err.find("\nERROR: demo_func: something is wrong\nFILE: app/src/shell/demo.cpp\nLINE: 42\nFUNC: demo_func\n"),
              std::string::npos) << r.err;
    EXPECT_NE(r.err.find("  #00 "), std::string::npos);

    std::string path = crash_log_of(r.pid, exe_dir());
    std::string log = read_file(path);
    unlink(path.c_str());
    // rfind with position 0 finds a match only at the very start, so this means "begins with". The
    // log lacks the empty line that comes before the report on standard error.
    ASSERT_EQ(log.rfind("ERROR: demo_func: something is wrong\nFILE: app/src/shell/demo.cpp\nLINE: 42\nFUNC: demo_func\nSTACK:\n", 0), 0u) << log;
    // The second report overwrites the first in the log instead of being added to it.
    EXPECT_EQ(log.find("first problem"), std::string::npos);
    // Frames are numbered from #00 and capped at 48.
    EXPECT_NE(log.find("  #00 "), std::string::npos);
    // With 48 frames at most, the last possible number is #47.
    EXPECT_EQ(log.find("  #48 "), std::string::npos);
}

TEST(FaultHandler, BadWriteAndReadLeaveAnAccessViolationReport)
{
    struct Case { const char* name; bool write; const char* op; };
    const Case cases[] = {{"write through a bad pointer", true, "WRITE"},
                          {"read through a bad pointer", false, "READ"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool write = c.write;
        ChildResult r = run_child([write] {
            os_crash_install_fault_handler();
            // The pointer is to volatile, so the compiler has to keep the read below even though
            // its result is thrown away.
            volatile int* bad = (volatile int*)g_bad_address;
            if (write) *bad = 1;
            else (void)*bad;
        });
        // The handler must not swallow the fault: the parent still sees a death by the original
        // signal.
        ASSERT_TRUE(WIFSIGNALED(r.status));
        EXPECT_EQ(WTERMSIG(r.status), SIGSEGV);
        std::string path = crash_log_of(r.pid, exe_dir());
        std::string log = read_file(path);
        unlink(path.c_str());
        // 0x0B is 11, the number of SIGSEGV on Linux.
        EXPECT_EQ(log.rfind("UNHANDLED EXCEPTION\ncode=0x0000000B addr=", 0), 0u) << log;
        EXPECT_NE(log.find(std::string("access_violation op=") + c.op + " at=0x10\n"), std::string::npos) << log;
        EXPECT_NE(log.find("  #00 "), std::string::npos) << log;
        // A fault is written to the log file alone, with nothing on standard error.
        EXPECT_TRUE(r.err.empty()) << r.err;
    }
}

TEST(FaultHandler, FaultLogNamesFunctionsAsTheyAreWritten)
{
    ChildResult r = run_child([] {
        os_crash_install_fault_handler();
        crash_probe::write_through((volatile int*)g_bad_address, 1);
    });
    ASSERT_TRUE(WIFSIGNALED(r.status));
    std::string path = crash_log_of(r.pid, exe_dir());
    std::string log = read_file(path);
    unlink(path.c_str());
    // Qualified names without the parameter list: the handler cannot allocate, so it reads
    // names itself rather than through the C++ library's demangler.
    EXPECT_NE(log.find(" crash_probe::write_through+0x"), std::string::npos) << log;
    EXPECT_EQ(log.find("_ZN11crash_probe"), std::string::npos) << log;
}

TEST(FaultHandler, SignalSentByAnotherProcessIsReportedAsSuchNotAsAnAccess)
{
    // run_child would wait for the child to end, but here the parent has to act while it lives, so
    // the test forks by itself and uses a pipe as a start signal.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    if (pid == 0) {
        os_crash_install_fault_handler();
        char c = 'y';
        (void)!write(ready[1], &c, 1);
        // Keeps the child alive until the signal arrives; the loop is there because pause returns
        // after a handled signal.
        for (;;) pause();
    }
    char c = 0;
    // Blocks until the child has installed its handler. A signal sent earlier would kill it
    // without a log.
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    kill(pid, SIGSEGV);
    int status = 0;
    waitpid(pid, &status, 0);
    close(ready[0]);
    close(ready[1]);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    std::string path = crash_log_of(pid, exe_dir());
    std::string log = read_file(path);
    unlink(path.c_str());
    EXPECT_EQ(log.rfind("UNHANDLED EXCEPTION\ncode=0x0000000B addr=", 0), 0u) << log;
    // The sender is this test process, so its own pid and user id must appear.
    EXPECT_NE(log.find("signal sent by another process: pid=" + std::to_string(getpid()) + " uid=" +
                       std::to_string(getuid()) + "\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("access_violation"), std::string::npos) << log;
}

TEST(FatalReport, AbortAfterTheReportKeepsItsLog)
{
    ChildResult r = run_child([] {
        os_crash_install_fault_handler();
        os_crash_report("app/src/shell/demo.cpp", "demo_func: stop", 7, "demo_func");
        // Raises SIGABRT while the handler is installed, yet the log must still start with the
        // report and not with a signal's text.
        abort();
    });
    ASSERT_TRUE(WIFSIGNALED(r.status));
    EXPECT_EQ(WTERMSIG(r.status), SIGABRT);
    std::string path = crash_log_of(r.pid, exe_dir());
    std::string log = read_file(path);
    unlink(path.c_str());
    EXPECT_EQ(log.rfind("ERROR: demo_func: stop\nFILE: app/src/shell/demo.cpp\n", 0), 0u) << log;
}

TEST(CrashLog, FallsBackToTheDataDirectoryThenToTmpWhenTheProgramsFolderIsNotWritable)
{
    TempDir data;
    struct Case { const char* name; std::string fallback; std::string want_dir; };
    const Case cases[] = {
        {"data directory", data.path(), data.path() + "/"},
        {"neither", "/nonexistent/data", "/tmp/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string fallback = c.fallback;
        ChildResult r = run_child([fallback] {
            // A folder that does not exist cannot take a log, which forces the fallback wherever
            // the tests run.
            os_crash_testing_set_exe_dir("/nonexistent/bin/");
            os_crash_set_fallback_dir(fallback.c_str());
            os_crash_install_fault_handler();
            os_crash_report("app/src/shell/demo.cpp", "demo_func: stop", 7, "demo_func");
            volatile int* bad = (volatile int*)g_bad_address;
            *bad = 1;
        });
        ASSERT_TRUE(WIFSIGNALED(r.status));
        std::string path = crash_log_of(r.pid, c.want_dir);
        std::string log = read_file(path);
        unlink(path.c_str());
        // The fault's log replaces the report's in the same place.
        EXPECT_EQ(log.rfind("UNHANDLED EXCEPTION\n", 0), 0u) << path;
        // Nothing may turn up beside the real test binary, which shows that the replaced folder
        // was used.
        EXPECT_EQ(read_file(crash_log_of(r.pid, exe_dir())), "");
    }
}

TEST(FaultHandler, ReadsQualifiedNamesWithoutAllocating)
{
    struct Case { const char* mangled; const char* want; };
    // In a mangled name each part follows its length: 11crash_probe13write_through reads as 11 and
    // then 13 characters. C2 and D1 stand for a constructor and a destructor, which repeat the
    // class name. Template arguments are shortened to an ellipsis, written here as its three UTF-8
    // bytes. Names that cannot be read come back unchanged.
    const Case cases[] = {
        {"_ZN11crash_probe13write_throughEPVii", "crash_probe::write_through"},
        {"_Z9app_framev", "app_frame"},
        {"_ZL8os__helpi", "os__help"},
        {"_ZN3Gfx5Cache5resetEv", "Gfx::Cache::reset"},
        {"_ZN5ShapeC2Ev", "Shape::Shape"},
        {"_ZN5ShapeD1Ev", "Shape::~Shape"},
        {"_ZNKSt6vectorIiSaIiEE4sizeEv", "std::vector<\xE2\x80\xA6>::size"},
        {"_ZN7testing8internal35HandleExceptionsInMethodIfSupportedINS_4TestEvEET0_PT_MS4_FS3_vEPKc",
         "testing::internal::HandleExceptionsInMethodIfSupported<\xE2\x80\xA6>"},
        {"_ZNK3MapixEi", "_ZNK3MapixEi"},  // an operator: left as it is
        {"main", "main"},
        {"_ZN3abc", "_ZN3abc"},  // cut short
        {"_ZN99E", "_ZN99E"},    // a length past the end
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mangled);
        char out[256];
        os_crash_testing_demangle(c.mangled, out, sizeof out);
        EXPECT_STREQ(out, c.want);
    }
    char tiny[8];
    os_crash_testing_demangle("_ZN11crash_probe13write_throughEPVii", tiny, sizeof tiny);
    // Eight bytes hold seven characters and the closing zero, so the mangled name is cut after
    // _ZN11cr.
    EXPECT_STREQ(tiny, "_ZN11cr");  // no room: the name as it is, cut
}
