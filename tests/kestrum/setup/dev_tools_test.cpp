// Developer-tool discovery over a fake tree: the real probes of the git layer, with every
// absolute path looked up below a temporary folder.

#include "kestrum/repo/hardened_git.hpp"
#include "kestrum/setup/dev_tools.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace qir::kestrum::setup {
namespace {

namespace fs = std::filesystem;

// The git layer's probes, seeing `root` as "/".
ToolProbe probe_below(const fs::path& root) {
    return ToolProbe{
        [root](const fs::path& path) { return repo::probe_is_file(root / path.relative_path()); },
        [root](const fs::path& folder) {
            std::vector<fs::path> found;
            for (const auto& inside : repo::probe_sub_folders(root / folder.relative_path())) found.push_back("/" / inside.lexically_relative(root));
            return found;
        },
        [](const std::string&) { return std::optional<std::string>(); },
    };
}

TEST(LocateTool, KnownPlacesFirstThenTheSearchFolders) {
    test::TempDir dir;
    const fs::path root = dir.path();
    auto put = [&](const std::string& path) { test::write_file(root / fs::path(path).relative_path(), "#!/bin/sh\n"); };
    put("/usr/bin/git");
    put("/opt/tools/git");
    put("/home/me/.nvm/versions/node/v18.1.0/bin/node");
    put("/home/me/.nvm/versions/node/v20.3.1/bin/node");
    put("/usr/bin/python");
    put("/home/me/.pyenv/shims/python3");
    put("/usr/local/real-docker");
    fs::create_directories(root / "home/linuxbrew/.linuxbrew/bin");
    fs::create_symlink("../../../../usr/local/real-docker", root / "home/linuxbrew/.linuxbrew/bin/docker");
    fs::create_symlink("../../../../usr/local/nothing", root / "home/linuxbrew/.linuxbrew/bin/php");
    put("/bin/php");
    const ToolProbe probe = probe_below(root);
    const std::vector<std::string> path = split_search_path("/opt/tools/:/bin");

    const struct {
        std::string tool;
        fs::path home;
        std::vector<std::string> folders;
        std::optional<std::string> found;
    } cases[] = {
        {"git", "/home/me", path, "/usr/bin/git"},
        {"git", "/home/me", {}, "/usr/bin/git"},
        {"node", "/home/me", path, "/home/me/.nvm/versions/node/v20.3.1/bin/node"},
        {"python", "/home/me", path, "/home/me/.pyenv/shims/python3"},
        {"python", "/nobody", path, std::nullopt},
        {"docker", "/home/me", path, "/home/linuxbrew/.linuxbrew/bin/docker"},
        {"php", "/home/me", path, "/bin/php"},
        {"php", "/home/me", {}, std::nullopt},
        {"make", "/home/me", path, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(locate_tool(c.tool, "linux", c.folders, c.home, probe), c.found) << c.tool << " " << c.home;

    // Without a home folder the places below it start at the root.
    put("/.local/bin/kubectl");
    EXPECT_EQ(locate_tool("kubectl", "linux", {}, fs::path(), probe), "/.local/bin/kubectl");
    EXPECT_EQ(split_search_path(""), std::vector<std::string>{""});
    EXPECT_EQ(path_candidates({"/a/", "/b"}, {"x", "y"}), (std::vector<std::string>{"/a/x", "/a/y", "/b/x", "/b/y"}));
    EXPECT_EQ(home_path("/home/me/", ".local/bin/x"), "/home/me/.local/bin/x");
}

}  // namespace
}  // namespace qir::kestrum::setup
