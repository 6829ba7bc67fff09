// ctest-labels: wiring shell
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

// Every upper subsystem sees the current-state record and the input snapshot; the panels also
// see the shell's own panels, key bindings, file dialogs and demo seed they sit beside.
TEST(Layering, UpperSubsystemsSeeOnlyTheShellsTwoInterfaces)
{
    const std::vector<std::string> everyone = {"shell/g3.h", "shell/input.h"};
    const std::vector<std::string> panels_too = {"shell/filedialog_worker.h", "shell/keybind.h",
                                                 "shell/ui_controls_panel.h", "shell/ui_prebuilt_panel.h",
                                                 "shell/prebuilt_seed.h"};
    for (const char* folder : {"maps", "axes", "states", "mapview", "collab", "panels", "editors"}) {
        bool panel_layer = std::string(folder) == "panels" || std::string(folder) == "editors";
        for (const Include& i : includes_of(folder)) {
            if (!starts_with(i.target, "shell/")) continue;
            bool allowed = std::find(everyone.begin(), everyone.end(), i.target) != everyone.end() ||
                           (panel_layer && std::find(panels_too.begin(), panels_too.end(), i.target) != panels_too.end());
            EXPECT_TRUE(allowed) << i.file << ": " << i.target;
        }
    }
}
