// ctest-labels: wiring shell
// Dependencies point one way: the value types at the bottom, the shell on top. Read from the
// sources themselves, so that a new include that breaks the order fails here.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace fs = std::filesystem;

struct Include {
    std::string file;    // relative to app/src
    std::string target;  // as written between the quotes
};

static std::vector<Include> includes_of(const std::string& folder)
{
    std::vector<Include> out;
    fs::path root = fs::path(BRINDLECOT_SOURCE_DIR) / "app/src";
    if (!fs::exists(root / folder)) return out;
    static const std::regex inc(R"re(^\s*#\s*include\s*"([^"]+)")re");
    for (const auto& e : fs::recursive_directory_iterator(root / folder)) {
        if (!e.is_regular_file()) continue;
        std::ifstream in(e.path());
        std::string line;
        while (std::getline(in, line)) {
            std::smatch m;
            if (std::regex_search(line, m, inc)) out.push_back({fs::relative(e.path(), root).string(), m[1]});
        }
    }
    return out;
}

static bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

TEST(Layering, CoreIncludesOnlyCoreAndPlatform)
{
    auto incs = includes_of("core");
    ASSERT_FALSE(incs.empty());
    for (const Include& i : incs) {
        EXPECT_TRUE(starts_with(i.target, "core/") || starts_with(i.target, "platform/")) << i.file << ": " << i.target;
    }
}

TEST(Layering, ToolkitAndStorageIncludeNoShellHeader)
{
    for (const char* folder : {"toolkit", "storage"}) {
        for (const Include& i : includes_of(folder)) {
            EXPECT_FALSE(starts_with(i.target, "shell/")) << i.file << ": " << i.target;
        }
    }
}

TEST(Layering, UpperSubsystemsSeeOnlyTheShellsTwoInterfaces)
{
    for (const char* folder : {"maps", "axes", "states", "mapview", "collab", "panels", "editors"}) {
        for (const Include& i : includes_of(folder)) {
            if (!starts_with(i.target, "shell/")) continue;
            EXPECT_TRUE(i.target == "shell/g3.h" || i.target == "shell/input.h") << i.file << ": " << i.target;
        }
    }
}
