// ctest-labels: foundation shell hardening durable
#include "platform/os/os.h"
#include "shell/app_launch.h"
#include "shell/instance_lock.h"
#include "core/time_mono.h"
#include "support/temp_dir.h"
#include "support/x_windows.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

static std::string lock_name(const char* dir)
{
    char name[INSTANCE_LOCK_NAME_CAP];
    EXPECT_TRUE(instance_lock_name_from_dir(dir, name, sizeof name));
    return name;
}

TEST(InstanceLockKey, SameDirectorySameNameAndCaseMatters)
{
    EXPECT_EQ(instance_lock_key_from_path(""), 1469598103934665603ULL);
    EXPECT_EQ(lock_name("/data/maps"), lock_name("/data/maps/"));
    EXPECT_EQ(lock_name("/data/maps"), lock_name("/data//maps///"));
    EXPECT_EQ(lock_name("/data/maps"), lock_name("/data/./other/../maps"));
    EXPECT_NE(lock_name("/data/maps"), lock_name("/data/Maps"));
    EXPECT_NE(lock_name("/data/maps"), lock_name("/data/maps2"));
    EXPECT_EQ(lock_name("/data/maps").rfind("Brindlecot.datadir.", 0), 0u);
    EXPECT_EQ(lock_name("/data/maps").size(), 19u + 16u);

    // A relative directory is taken against the current directory.
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    TempDir a;
    ASSERT_EQ(chdir(a.path().c_str()), 0);
    std::string from_a = lock_name("rel");
    EXPECT_EQ(from_a, lock_name((a.path() + "/rel").c_str()));
    ASSERT_EQ(chdir("/"), 0);
    EXPECT_NE(from_a, lock_name("rel"));
    ASSERT_EQ(chdir(cwd), 0);
}

TEST(InstanceLockKey, AFolderReachedThroughASymbolicLinkIsTheSameFolder)
{
    TempDir t;
    std::string real = t.path() + "/real", link = t.path() + "/link";
    ASSERT_EQ(mkdir(real.c_str(), 0700), 0);
    ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
    EXPECT_EQ(lock_name(link.c_str()), lock_name(real.c_str()));
    // A data folder not made yet, below the link.
    EXPECT_EQ(lock_name((link + "/new/").c_str()), lock_name((real + "/new").c_str()));
    EXPECT_NE(lock_name((link + "/new").c_str()), lock_name(real.c_str()));
}

// The first window: a child that holds the directory, publishes a window and waits to be
// asked forward. It exits 0 when the request came, 3 when it did not within five seconds.
static pid_t start_owner(const std::string& dir, int ready_fd)
{
    pid_t pid = fork();
    if (pid == 0) {
        bool ok = instance_lock_acquire(dir.c_str());
        instance_lock_publish_window(77);
        char c = ok ? 'y' : 'n';
        (void)!write(ready_fd, &c, 1);
        uint64_t until = time_mono_now_ms() + 5000;
        while (time_mono_now_ms() < until) {
            if (os_raise_take_request()) {
                instance_lock_release();
                _exit(0);
            }
            usleep(10000);
        }
        _exit(3);
    }
    return pid;
}

TEST(InstanceLock, SecondStartRaisesTheFirstWindowAndExitsZero)
{
    x_hold_display();  // the program starts and ends here, maybe more than once
    TempDir dir;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t owner = start_owner(dir.path(), fds[1]);
    char ready = 0;
    ASSERT_EQ(read(fds[0], &ready, 1), 1);
    ASSERT_EQ(ready, 'y');

    std::string out;
    int rc = run_capture(brindlecot_exe() + " --data-dir=" + dir.path() + "/", &out);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out, dir.path() + "/ is already open in another window — raised it\n");

    int status = 0;
    waitpid(owner, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the first window was not asked forward";

    // Once the first window is gone the directory can be claimed again.
    EXPECT_TRUE(instance_lock_acquire(dir.path().c_str()));
    instance_lock_release();

    // A second start through a symbolic link to the folder finds the first window too.
    std::string link = dir.path() + "-link";
    ASSERT_EQ(symlink(dir.path().c_str(), link.c_str()), 0);
    owner = start_owner(dir.path(), fds[1]);
    ASSERT_EQ(read(fds[0], &ready, 1), 1);
    ASSERT_EQ(ready, 'y');
    rc = run_capture(brindlecot_exe() + " --data-dir=" + link, &out);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out, link + " is already open in another window — raised it\n");
    waitpid(owner, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the first window was not asked forward";
    unlink(link.c_str());
    close(fds[0]);
    close(fds[1]);
}

TEST(InstanceLockKey, PathsTooLongToNormaliseAreHashedAsGiven)
{
    std::string a = "/" + std::string(1100, 'a');
    std::string b = "/" + std::string(1100, 'b');
    char name[INSTANCE_LOCK_NAME_CAP];
    ASSERT_TRUE(instance_lock_name_from_dir(a.c_str(), name, sizeof name)) << "no guard for a long path";
    EXPECT_NE(lock_name(a.c_str()), lock_name(b.c_str()));
    EXPECT_EQ(lock_name(a.c_str()), lock_name(a.c_str()));
}

// The shared block of a data directory, as a second start looks for it.
static std::string block_name(const std::string& dir)
{
    return "/" + lock_name(dir.c_str()) + "." + std::to_string(geteuid()) + ".win";
}

static void write_block(const std::string& dir, uint64_t window, uint32_t pid, uint64_t started)
{
    uint8_t block[INSTANCE_LOCK_BLOCK_BYTES] = {0};
    memcpy(block, &window, 8);
    memcpy(block + 8, &pid, 4);
    memcpy(block + 16, &started, 8);
    ASSERT_TRUE(os_shm_write(block_name(dir).c_str(), block, sizeof block));
}

static bool block_pid(const std::string& dir, uint32_t* pid)
{
    uint8_t block[INSTANCE_LOCK_BLOCK_BYTES];
    if (!os_shm_read(block_name(dir).c_str(), block, sizeof block)) return false;
    memcpy(pid, block + 8, 4);
    return true;
}

// A process that is not the window: it waits to be killed.
static pid_t start_bystander()
{
    pid_t pid = fork();
    if (pid == 0) {
        for (;;) pause();
    }
    return pid;
}

TEST(InstanceLock, BlockOfADeadWindowIsReplacedAndACleanExitRemovesOurs)
{
    TempDir dir;
    pid_t gone = fork();
    if (gone == 0) _exit(0);
    waitpid(gone, nullptr, 0);
    uint64_t started = 0;
    ASSERT_TRUE(os_process_start_time((uint32_t)getpid(), &started));
    write_block(dir.path(), 5, (uint32_t)gone, started);

    // A window that died left its block; the lock is free, so the next start takes over.
    pid_t child = fork();
    if (child == 0) {
        if (!instance_lock_acquire(dir.path().c_str())) _exit(2);
        uint32_t pid = 0;
        if (block_pid(dir.path(), &pid)) _exit(3);  // the stale block is gone at once
        instance_lock_publish_window(9);
        if (!block_pid(dir.path(), &pid) || pid != (uint32_t)getpid()) _exit(4);
        exit(0);  // a clean exit, not a release: the block must still go
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    uint32_t pid = 0;
    EXPECT_FALSE(block_pid(dir.path(), &pid)) << "left behind by pid " << pid;
}

TEST(InstanceLock, SecondStartSignalsOnlyTheProcessThatPublishedTheBlock)
{
    x_hold_display();  // the program starts and ends here, maybe more than once
    TempDir dir;
    // The directory is held by a process that never published a window ...
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t holder = fork();
    if (holder == 0) {
        char c = instance_lock_acquire(dir.path().c_str()) ? 'y' : 'n';
        (void)!write(fds[1], &c, 1);
        for (;;) pause();
    }
    char ready = 0;
    ASSERT_EQ(read(fds[0], &ready, 1), 1);
    ASSERT_EQ(ready, 'y');

    // ... and the block names live processes that are not it: a reused pid (another start
    // time), and the holder itself with a start time it never had.
    pid_t bystander = start_bystander();
    uint64_t holder_started = 0;
    ASSERT_TRUE(os_process_start_time((uint32_t)holder, &holder_started));
    struct Case { const char* name; uint32_t pid; uint64_t started; };
    const Case cases[] = {
        {"pid reused by another program", (uint32_t)bystander, 1},
        {"start time that does not match", (uint32_t)holder, holder_started + 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_block(dir.path(), 77, c.pid, c.started);
        std::string out;
        int rc = run_capture(brindlecot_exe() + " --data-dir=" + dir.path(), &out);
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(out, dir.path() + " is already open in another window\n");
    }
    usleep(100000);
    int status = 0;
    EXPECT_EQ(waitpid(bystander, &status, WNOHANG), 0) << "the bystander was signalled";
    EXPECT_EQ(waitpid(holder, &status, WNOHANG), 0) << "the holder was signalled";
    kill(bystander, SIGKILL);
    kill(holder, SIGKILL);
    waitpid(bystander, nullptr, 0);
    waitpid(holder, nullptr, 0);
    os_shm_unlink(block_name(dir.path()).c_str());
    close(fds[0]);
    close(fds[1]);
}

// Without a runtime folder the lock file goes to a folder of the user's own under TMPDIR.
class InstanceLockNoRuntimeDir : public ::testing::Test {
protected:
    TempDir tmp;
    std::string saved_runtime, saved_tmp;
    bool had_runtime = false, had_tmp = false;
    void SetUp() override
    {
        if (const char* v = getenv("XDG_RUNTIME_DIR")) {
            had_runtime = true;
            saved_runtime = v;
        }
        if (const char* v = getenv("TMPDIR")) {
            had_tmp = true;
            saved_tmp = v;
        }
        unsetenv("XDG_RUNTIME_DIR");
        setenv("TMPDIR", tmp.path().c_str(), 1);
    }
    void TearDown() override
    {
        if (had_runtime) setenv("XDG_RUNTIME_DIR", saved_runtime.c_str(), 1);
        if (had_tmp) setenv("TMPDIR", saved_tmp.c_str(), 1);
        else unsetenv("TMPDIR");
    }
    std::string own_dir() const { return tmp.path() + "/brindlecot-" + std::to_string(geteuid()); }
};

TEST_F(InstanceLockNoRuntimeDir, LockFileGoesToAFolderOnlyThisUserCanEnter)
{
    x_hold_display();  // the program starts and ends here, maybe more than once
    TempDir data;
    ASSERT_TRUE(instance_lock_acquire(data.path().c_str()));
    struct stat st;
    ASSERT_EQ(stat(own_dir().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(stat((own_dir() + "/" + lock_name(data.path().c_str()) + ".lock").c_str(), &st), 0);
    // Held: a second start gives way.
    std::string out;
    EXPECT_EQ(run_capture(brindlecot_exe() + " --data-dir=" + data.path(), &out), 0);
    EXPECT_EQ(out, data.path() + " is already open in another window\n");
    instance_lock_release();
}

TEST_F(InstanceLockNoRuntimeDir, FolderHeldByAnotherUserIsNotUsedAndTheStartGoesOn)
{
    x_hold_display();  // the program starts and ends here, maybe more than once
    // Another user made the folder first (open to all) and holds the lock file in it.
    ASSERT_EQ(mkdir(own_dir().c_str(), 0777), 0);
    ASSERT_EQ(chmod(own_dir().c_str(), 0777), 0);
    TempDir data;
    std::string lock_file = own_dir() + "/" + lock_name(data.path().c_str()) + ".lock";
    int held = os_file_lock_try(lock_file.c_str());
    ASSERT_GE(held, 0);
    if (geteuid() == 0) {
        ASSERT_EQ(chown(own_dir().c_str(), 65534, 65534), 0);
    }

    pid_t child = fork();
    if (child == 0) {
        // Not given way to: this start runs, unguarded, with the notice.
        _exit(instance_lock_acquire(data.path().c_str()) ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "a folder others can write decided that the directory was open";
    os_file_lock_release(held);
}

TEST(AppLaunch, TrimsSeparatorsAndRefusesUnusableDirectories)
{
    struct Case { const char* name; const char* in; bool ok; const char* want; };
    const Case cases[] = {
        {"trailing separator", "/data/prebuilt/Demo/", true, "/data/prebuilt/Demo"},
        {"none", "/data/prebuilt/Demo", true, "/data/prebuilt/Demo"},
        {"several", "/data//\\", true, "/data"},
        {"only separators", "///", false, ""},
    };
    static char out[LAUNCH_PATH_CAP];
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(launch_trim_separator(c.in, out), c.ok);
        EXPECT_STREQ(out, c.want);
    }
    EXPECT_FALSE(app_launch("//"));
}

TEST(Spawn, ArgumentsArriveWholeWithoutAShell)
{
    TempDir dir;
    std::string out_file = dir.file("args.txt");
    std::string script = "printf '%s|' \"$@\" > '" + out_file + "'";
    const char* argv[] = {"/bin/sh", "-c", script.c_str(), "sh", "--data-dir", "/a folder/with \"quotes\"; rm -rf x", nullptr};
    ASSERT_GT(os_spawn_detached(argv), 0);
    uint64_t until = time_mono_now_ms() + 5000;
    std::string got;
    while (time_mono_now_ms() < until && (got = read_file(out_file)).empty()) usleep(10000);
    EXPECT_EQ(got, "--data-dir|/a folder/with \"quotes\"; rm -rf x|");

    const char* missing[] = {"/nonexistent/program", nullptr};
    EXPECT_EQ(os_spawn_detached(missing), -1);
}
