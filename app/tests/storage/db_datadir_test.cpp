// ctest-labels: foundation storage
#include "storage/db_datadir.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

using ::testing::ExitedWithCode;

// Checks how the default data directory is picked from environment variables and how a directory
// path is created on disk. The first test changes the variables of the test process itself, so it
// clears DATA_DIR and XDG_DATA_HOME when done. The second works under a temporary directory and
// asks the file system, through is_dir, whether the parents really exist.
static bool is_dir(const std::string& p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

TEST(DataDirectory, DefaultFollowsDataDirThenXdgThenHome)
{
    // A null data_dir or xdg means the variable is unset, which is a different case from the empty
    // string.
    struct Case { const char* name; const char* data_dir; const char* xdg; const char* home; const char* want; };
    const Case cases[] = {
        {"DATA_DIR wins", "/d/x", "/xdg", "/home/u", "/d/x"},
        {"empty DATA_DIR is skipped", "", "/xdg", "/home/u", "/xdg/Brindlecot"},
        {"relative XDG is ignored", nullptr, "rel", "/home/u", "/home/u/.local/share/Brindlecot"},
        {"home", nullptr, nullptr, "/home/u", "/home/u/.local/share/Brindlecot"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.data_dir ? setenv("DATA_DIR", c.data_dir, 1) : unsetenv("DATA_DIR");
        c.xdg ? setenv("XDG_DATA_HOME", c.xdg, 1) : unsetenv("XDG_DATA_HOME");
        setenv("HOME", c.home, 1);
        char buf[DB_DATADIR_CAP];
        int n = db_default_data_dir(buf, sizeof buf, "Brindlecot");
        EXPECT_STREQ(buf, c.want);
        EXPECT_EQ(n, (int)strlen(c.want));
    }
    unsetenv("DATA_DIR");
    unsetenv("XDG_DATA_HOME");
    char buf[8];
    setenv("DATA_DIR", "/much/too/long", 1);
    // The path has 14 characters and the buffer 8 bytes. The call ends the process, so EXPECT_EXIT
    // runs it in a child and matches its stderr.
    EXPECT_EXIT(db_default_data_dir(buf, sizeof buf, "Brindlecot"), ExitedWithCode(1),
                "db_default_data_dir: DATA_DIR path too long");
    unsetenv("DATA_DIR");
}

TEST(DataDirectory, EnsureCreatesParentsOnceAndRefusesFilesAndLongPaths)
{
    TempDir tmp;
    std::string deep = tmp.path() + "/a/b/c";
    EXPECT_EQ(db_datadir_ensure(deep.c_str()), 0);
    EXPECT_TRUE(is_dir(tmp.path() + "/a") && is_dir(tmp.path() + "/a/b") && is_dir(deep));
    EXPECT_EQ(db_datadir_ensure((deep + "/").c_str()), 0);  // second run creates nothing

    write_file(tmp.file("plain"), "x");
    EXPECT_EQ(db_datadir_ensure((tmp.path() + "/plain/sub").c_str()), -5);

    // 511 characters are accepted, 512 are not.
    std::string base = tmp.path() + "/";
    std::string path = base;
    while (path.size() < 511) {
        size_t left = 511 - path.size();
        // Short segments keep each name below the usual 255-byte limit, so only the total length
        // is tested. With 102 left, 101 are used and one 'q' remains; with 101 left, the last name
        // takes all of them, so the path never ends in a slash.
        size_t seg = left > 101 ? 100 : left;
        if (left > 101) path += std::string(seg, 'p') + "/";
        else path += std::string(left, 'q');
    }
    ASSERT_EQ(path.size(), 511u);
    EXPECT_EQ(db_datadir_ensure(path.c_str()), 0);
    EXPECT_EQ(db_datadir_ensure((path + "r").c_str()), -2);
}
