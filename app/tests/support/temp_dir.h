// A temporary directory for one test, removed with everything in it when the test ends.
#pragma once
#include <string>
#include <vector>

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// The names of the entries of `dir` that do not begin with '.'; empty when it cannot be read.
std::vector<std::string> dir_file_names(const std::string& dir);
// Reads a whole file; empty when it cannot be read.
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& contents);
// Runs a command through /bin/sh, capturing standard output and error together.
// Returns the exit status (or -1 when it did not exit normally).
int run_capture(const std::string& command, std::string* out);
// Runs this test binary again as a child process with only `test` (Suite.Name) selected and
// `env_name` set to `env_value` in its environment; returns the child's wait status (the child
// may be killed: the caller reads it with WIFSIGNALED and friends).
int run_test_in_child(const std::string& test, const char* env_name, const std::string& env_value);
// The built program, for tests that start it as a process.
std::string brindlecot_exe();
