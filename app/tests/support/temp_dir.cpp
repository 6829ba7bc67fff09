/*
 * Gives each test a scratch directory, whole-file reads and writes, and two ways to start a
 * process: a shell command with its output collected, or this same binary run again with one test
 * selected. The directory lives as long as its TempDir object; the free functions share no state
 * with it and take full paths.
 */
#include "support/temp_dir.h"

#include <dirent.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

TempDir::TempDir()
{
    // An empty variable counts as unset.
    const char* base = getenv("BRINDLECOT_TEST_TMP");
    std::string root = (base && base[0]) ? base : "/tmp";
    std::filesystem::create_directories(root);
    std::string templ = root + "/brindlecot-test-XXXXXX";
    // mkdtemp writes the chosen name over the X's in place, so templ holds the final path only
    // after this call.
    if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
}

TempDir::~TempDir()
{
    std::error_code ec;
    // Read-only folders made by fault tests must not stop the clean-up.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // Rights are added before the iterator steps on, because that step is what opens the
        // folder.
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
    }
    std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void write_file(const std::string& path, const std::string& contents)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << contents;
}

int run_capture(const std::string& command, std::string* out)
{
    std::string full = command + " 2>&1";
    FILE* p = popen(full.c_str(), "r");
    if (!p) return -1;
    char buf[4096];
    size_t n;
    if (out) out->clear();
    // Reads to the end even without `out`, so the command never blocks on a full pipe.
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
        if (out) out->append(buf, n);
    }
    int status = pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string brindlecot_exe()
{
    return std::string(BRINDLECOT_BINARY_DIR) + "/brindlecot";
}

int run_test_in_child(const std::string& test, const char* env_name, const std::string& env_value)
{
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=" + test;
    pid_t child = fork();
    if (child == 0) {
        setenv(env_name, env_value.c_str(), 1);
        execl(self.c_str(), self.c_str(), filter.c_str(), (char*)nullptr);
        // Reached only when execl fails; _exit skips the exit handlers and stdio buffers copied
        // from the parent.
        _exit(127);
    }
    if (child < 0) return -1;
    int status = 0;
    waitpid(child, &status, 0);
    return status;
}

std::vector<std::string> dir_file_names(const std::string& dir)
{
    std::vector<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
        // Names come in readdir's order, which is not sorted.
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') out.push_back(e->d_name);
        closedir(d);
    }
    return out;
}
