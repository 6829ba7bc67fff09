// net_peer_proc: the other instance of a session as a child process: this test binary started
// again with one test selected and a script in its environment. The child plays its role with
// the program's own session code and reports through files in a folder both sides know; every
// wait on either side is bounded.
#pragma once
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

// How long either side of a two-process test waits for the other before it gives up: a safety
// net only, far beyond what a busy two-core machine takes, never a budget the test measures.
// Code built with ThreadSanitizer runs several times slower, and a child that waits for the
// end of its parent's whole run (a join replay of thousands of rows) needs the net widened.
#if defined(__SANITIZE_THREAD__)
constexpr int NET_PEER_PROC_WAIT_MS = 480000;
#else
constexpr int NET_PEER_PROC_WAIT_MS = 120000;
#endif

struct NetPeerProc {
    pid_t pid = -1;
    std::string dir;

    // Starts `test` (Suite.Name) of this binary with NET_PEER_SCRIPT=script, NET_PEER_DIR=dir.
    void start(const std::string& test, const std::string& script, const std::string& folder)
    {
        dir = folder;
        std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        std::string filter = "--gtest_filter=" + test;
        pid = fork();
        if (pid == 0) {
            // A parent that stops for any reason (a failed assertion's teardown, a crash) takes
            // the child with it.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            setenv("NET_PEER_SCRIPT", script.c_str(), 1);
            setenv("NET_PEER_DIR", folder.c_str(), 1);
            execl(self.c_str(), self.c_str(), filter.c_str(), (char*)nullptr);
            _exit(127);
        }
    }
    ~NetPeerProc()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    // The contents of a file the child wrote, once it exists (empty after `ms` without it).
    std::string wait_file(const std::string& name, int ms = NET_PEER_PROC_WAIT_MS) const
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        std::string path = dir + "/" + name;
        while (std::chrono::steady_clock::now() < end) {
            if (std::filesystem::exists(path + ".done")) {
                std::ifstream in(path);
                std::stringstream ss;
                ss << in.rdbuf();
                return ss.str();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return "";
    }
    // Tells the child to go on (it waits in net_peer_proc_wait).
    void signal(const std::string& name) const { std::ofstream(dir + "/" + name + ".done") << ""; }
    // The child's exit status; -1 (and the child killed) after `ms`.
    int wait_exit(int ms = NET_PEER_PROC_WAIT_MS)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return status;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return -1;
    }
};

// The child's side: writes `name` whole, then marks it done.
inline void net_peer_proc_write(const std::string& name, const std::string& text)
{
    const char* dir = getenv("NET_PEER_DIR");
    if (!dir) return;
    std::string path = std::string(dir) + "/" + name;
    std::ofstream(path) << text;
    std::ofstream(path + ".done") << "";
}

// The child's side: waits (bounded) until the parent signalled `name`.
inline bool net_peer_proc_wait(const std::string& name, int ms = NET_PEER_PROC_WAIT_MS)
{
    const char* dir = getenv("NET_PEER_DIR");
    if (!dir) return false;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        if (std::filesystem::exists(std::string(dir) + "/" + name + ".done")) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// ---- Several children and holds.
// A folder of its own for one of several children of a test, inside the test's folder.
inline std::string net_peer_proc_folder(const std::string& base, const std::string& name)
{
    std::string dir = base + "/" + name;
    std::filesystem::create_directories(dir);
    return dir;
}

// The child's side of a hold at a point of its script (between a serve and its completion, say):
// announces `name` (the parent waits for it with wait_file) and runs `pump` until the parent
// releases it with signal(name + "-release"). False when the wait ran out.
template <typename Pump>
inline bool net_peer_proc_hold(const std::string& name, Pump pump, int ms = NET_PEER_PROC_WAIT_MS)
{
    net_peer_proc_write(name, "");
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!net_peer_proc_wait(name + "-release", 0)) {
        if (std::chrono::steady_clock::now() >= end) return false;
        pump();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}
