// ctest-labels: wiring shell tiers
// Dependencies point one way: the value types at the bottom, the shell on top. Read from the
// sources themselves, so that a new include that breaks the order fails here.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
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
    for (const auto& e : fs::recursive_directory_iterator(root / folder)) {
        if (!e.is_regular_file()) continue;
        std::ifstream in(e.path());
        std::string line;
        while (std::getline(in, line)) {
            // #include "a/b.h", with any blanks around the '#'
            size_t p = line.find_first_not_of(" \t");
            if (p == std::string::npos || line[p] != '#') continue;
            p = line.find_first_not_of(" \t", p + 1);
            if (p == std::string::npos || line.compare(p, 7, "include") != 0) continue;
            size_t open = line.find('"', p + 7), close = open == std::string::npos ? open : line.find('"', open + 1);
            if (close == std::string::npos) continue;
            out.push_back({fs::relative(e.path(), root).string(), line.substr(open + 1, close - open - 1)});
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

// The upper half in tiers, a folder's rank its place: the interfaces at the foot (model), then the
// map layer, the axes and states, the map view, collaboration, the panels and editors, and the
// shell on top, which puts them together at start-up. A folder includes its own rank or below.
static int rank_of(const std::string& folder)
{
    static const std::vector<std::pair<std::string, int>> ranks = {
        {"model", 0},  {"maps", 1},   {"axes", 2},    {"states", 2}, {"mapview", 3},
        {"collab", 4}, {"panels", 5}, {"editors", 5}, {"shell", 6},
    };
    for (const auto& [name, rank] : ranks)
        if (name == folder) return rank;
    return -1;  // the lower half, or no folder of ours
}

// The shell's services every tier may use: the current-state record, the input snapshot, the
// file dialogs and the key bindings.
static const std::vector<std::string> k_shell_services = {"shell/g3.h", "shell/input.h", "shell/filedialog_worker.h",
                                                          "shell/keybind.h"};

static std::string folder_of(const std::string& path) { return path.substr(0, path.find('/')); }

static bool lower_half(const std::string& target)
{
    for (const char* f : {"core/", "platform/", "toolkit/", "storage/", "queries/"})
        if (starts_with(target, f)) return true;
    return false;
}

TEST(Layering, UpperTiersIncludeOnlyTheirRankOrBelow)
{
    for (const char* folder : {"model", "maps", "axes", "states", "mapview", "collab", "panels", "editors"}) {
        auto incs = includes_of(folder);
        ASSERT_FALSE(incs.empty()) << folder;
        for (const Include& i : incs) {
            int to = rank_of(folder_of(i.target));
            if (to < 0) continue;
            bool service = std::find(k_shell_services.begin(), k_shell_services.end(), i.target) != k_shell_services.end();
            EXPECT_TRUE(to <= rank_of(folder) || service) << i.file << ": " << i.target;
        }
    }
}

// The foot and the current-state record see only the lower half (and the foot itself).
TEST(Layering, ModelAndTheRecordIncludeOnlyTheLowerHalfAndModel)
{
    auto incs = includes_of("model");
    for (const Include& i : includes_of("shell"))
        if (i.file == "shell/g3.h") incs.push_back(i);
    for (const Include& i : incs) {
        EXPECT_TRUE(lower_half(i.target) || starts_with(i.target, "model/")) << i.file << ": " << i.target;
    }
}

// Every hook table is declared under model/, so that a caller never needs a higher header.
TEST(Layering, HookTablesAreDeclaredOnlyUnderModel)
{
    fs::path root = fs::path(BRINDLECOT_SOURCE_DIR) / "app/src";
    int tables = 0;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (!e.is_regular_file()) continue;
        std::ifstream in(e.path());
        std::string line, file = fs::relative(e.path(), root).string();
        while (std::getline(in, line)) {
            if (line.find("Hooks g_") == std::string::npos) continue;
            tables++;
            EXPECT_TRUE(starts_with(file, "model/")) << file << ": " << line;
        }
    }
    EXPECT_GT(tables, 0);
}
