// ctest-labels: foundation shell
#include "shell/main.h"
#include "support/temp_dir.h"
#include "support/x_windows.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <vector>

using ::testing::ExitedWithCode;

// Checks how flags are read at three levels: the lookup of one flag in argv, the parsing of a
// whole command line, and a run of the built program. The middle level goes through
// parse_and_print, which parses, resolves the data directory and prints it to standard error,
// where the death tests look for it. A value outside its limits must end that child with code 1
// before anything is resolved.
TEST(CliFlagValue, ReadsBothFormsAndIgnoresLookAlikes)
{
    struct Case { const char* name; std::vector<const char*> argv; const char* want; int next_index; };
    const Case cases[] = {
        {"joined by equals", {"brindlecot", "--data-dir=/d"}, "/d", 1},
        {"next argument", {"brindlecot", "--data-dir", "/d"}, "/d", 2},
        {"empty after equals", {"brindlecot", "--data-dir="}, "", 1},
        {"last, no value", {"brindlecot", "--data-dir"}, nullptr, 1},
        {"longer name", {"brindlecot", "--data-directory=/d"}, nullptr, 1},
        {"single dash", {"brindlecot", "-data-dir=/d"}, nullptr, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Points at the flag itself, as argv[0] is the program name.
        int index = 1;
        const char* got = cli_flag_value((int)c.argv.size(), c.argv.data(), &index, "data-dir");
        // A null result and an empty string mean different things here, so null is given a text of
        // its own before the comparison.
        EXPECT_STREQ(got ? got : "(none)", c.want ? c.want : "(none)");
        // The index moves on to 2 only when the value was an argument of its own, so that the
        // caller's loop skips it.
        EXPECT_EQ(index, c.next_index);
    }
}

// Parses in a child process (the module keeps its values for the process's life) and prints
// the resolved data directory.
static void parse_and_print(std::vector<const char*> argv)
{
    parse_cli_args((int)argv.size(), argv.data());
    char out[MAIN_DATA_DIR_CAP];
    app_resolve_data_dir(out);
    // Death tests match against standard error, so the result goes there and not to standard
    // output.
    fprintf(stderr, "DIR=%s\n", out);
    exit(0);
}

TEST(CommandLine, DataDirectoryFromEitherFormElseTheDefault)
{
    // Set before the children start, so that each inherits it as the default; an empty or missing
    // flag value must lead back to it.
    setenv("DATA_DIR", "/default/dir", 1);
    struct Case { const char* name; std::vector<const char*> argv; const char* want; };
    const Case cases[] = {
        {"joined", {"b", "--data-dir=/tmp/x"}, "DIR=/tmp/x\n"},
        {"separate", {"b", "--data-dir", "/tmp/y"}, "DIR=/tmp/y\n"},
        {"empty after equals", {"b", "--data-dir="}, "DIR=/default/dir\n"},
        {"last without value", {"b", "--data-dir"}, "DIR=/default/dir\n"},
        {"later wins", {"b", "--data-dir=/a", "--data-dir", "/b"}, "DIR=/b\n"},
        {"unknown ignored", {"b", "--verbose", "--data-dir=/c"}, "DIR=/c\n"},
        {"port accepted", {"b", "--drive-port", "8080", "--data-dir=/p"}, "DIR=/p\n"},
        {"bind and token", {"b", "--drive-bind=127.0.0.1", "--drive-token", "t", "--data-dir=/q"}, "DIR=/q\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(parse_and_print(c.argv), ExitedWithCode(0), c.want);
    }
    unsetenv("DATA_DIR");
}

TEST(CommandLine, ValuesOutsideTheirLimitsStopWithExitCodeOne)
{
    // The slash and 511 letters make a path of 512 characters.
    std::string long_dir = "--data-dir=/" + std::string(511, 'd');
    std::string long_bind = "--drive-bind=" + std::string(64, 'b');
    std::string long_token = "--drive-token=" + std::string(128, 't');
    struct Case { const char* name; std::vector<const char*> argv; const char* message; };
    const Case cases[] = {
        {"port 0", {"b", "--drive-port", "0"}, "parse_cli_args: --drive-port outside 1..65535"},
        {"port 70000", {"b", "--drive-port=70000"}, "parse_cli_args: --drive-port outside 1..65535"},
        {"port abc", {"b", "--drive-port", "abc"}, "parse_cli_args: --drive-port outside 1..65535"},
        {"port huge", {"b", "--drive-port=99999999999999999999"}, "parse_cli_args: --drive-port outside 1..65535"},
        {"data dir 512", {"b", long_dir.c_str()}, "parse_cli_args: --data-dir path too long"},
        {"bind 64", {"b", long_bind.c_str()}, "parse_cli_args: --drive-bind too long"},
        {"token 128", {"b", long_token.c_str()}, "parse_cli_args: --drive-token too long"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Code 1 tells a refusal from a normal run, since parse_and_print itself ends with 0.
        EXPECT_EXIT(parse_and_print(c.argv), ExitedWithCode(1), c.message);
    }
}

TEST(CommandLine, TheProgramStopsBeforeItsWindowOnABadPort)
{
    x_hold_display();  // the program starts and ends here, maybe more than once
    for (const char* port : {"0", "70000", "abc"}) {
        SCOPED_TRACE(port);
        std::string out;
        int rc = run_capture(brindlecot_exe() + " --drive-port " + port, &out);
        EXPECT_EQ(rc, 1);
        // Compares the whole output, so any further line printed before the exit would fail the
        // test.
        EXPECT_EQ(out, "parse_cli_args: --drive-port outside 1..65535\n");
    }
}
