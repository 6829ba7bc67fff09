// ctest-labels: foundation shell
#include "platform/os/os.h"
#include "shell/app_launch.h"
#include "shell/instance_lock.h"
#include "core/time_mono.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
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
    close(fds[0]);
    close(fds[1]);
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
