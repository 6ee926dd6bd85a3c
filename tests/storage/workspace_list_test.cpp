#include "storage/workspace_list.hpp"

#include "shell/app.hpp"
#include "storage/settings.hpp"
#include "support/env_override.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace qir::workspace_list {
namespace {

namespace fs = std::filesystem;

TEST(WorkspaceList, PathsAreEveryNonEmptyPathInStoredOrder) {
    struct Case {
        std::optional<std::string> text;
        std::vector<std::string> paths;
    };
    const Case cases[] = {
        {std::nullopt, {}},
        {"not json", {}},
        {R"({"workspaces": {}})", {}},
        {R"([{"path": "/a"}])", {}},
        {R"({"workspaces": [{"id": "1", "path": "/a", "hidden": true}, {"id": "", "path": "/b"}, {"id": "3", "path": ""},
                            {"id": "4"}, {"path": 5}, "x", {"path": "/c"}], "activeWorkspaceId": "1"})",
         {"/a", "/b", "/c"}},
    };
    for (const Case& c : cases) EXPECT_EQ(registered_paths(c.text), c.paths) << c.text.value_or("<none>");
}

class WorkspaceRoot : public ::testing::Test {
protected:
    test::EnvOverride home{"HOME"};  // the tests set it themselves
    test::TempDir dir;
    shell::App app{shell::Paths{dir.path(), dir.path() / "logs"}};
};

TEST_F(WorkspaceRoot, TheSettingWinsUntrimmedAndTheHomeDefaultOtherwise) {
    ::setenv("HOME", "/home/ann", 1);
    EXPECT_EQ(workspace_root(app), "/home/ann/Torvan");
    ASSERT_TRUE(settings::write_string(app, "workspace_path", ""));
    EXPECT_EQ(workspace_root(app), "/home/ann/Torvan");
    ASSERT_TRUE(settings::write_string(app, "workspace_path", " /srv/work "));
    EXPECT_EQ(workspace_root(app), " /srv/work ");
}

TEST(WorkspaceList, TheRootAndTheHomeFolderWithItsAncestorsAreTooBroad) {
    test::TempDir dir;
    fs::path home = dir.path() / "home" / "ann";
    fs::create_directories(home / "src");
    fs::create_symlink(home, dir.path() / "link-to-home");
    struct Case {
        fs::path path;
        std::optional<fs::path> home;
        bool too_broad;
    };
    const Case cases[] = {
        {"/", home, true},
        {"", home, true},
        {"/", std::nullopt, true},
        {home, home, true},
        {home.string() + "/", home, true},
        {dir.path() / "home", home, true},
        {dir.path() / "link-to-home", home, true},  // judged on the real path
        {home / "src", home, false},
        {dir.path() / "home" / "annex", home, false},  // whole components only
        {home, std::nullopt, false},
        {"/nonexistent/qir", home, false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_root_or_home_ancestor(c.path, c.home), c.too_broad) << c.path;
}

TEST(WorkspaceList, RealPathsWhereTheyExistAndLexicalFormsBelow) {
    test::TempDir dir;
    fs::path real = fs::canonical(dir.path());
    fs::create_directories(real / "real" / "sub");
    fs::create_symlink(real / "real", real / "link");
    struct Case {
        fs::path given, resolved;
    } cases[] = {
        {real / "link" / "sub", real / "real" / "sub"},
        {real / "link" / "new" / "deeper", real / "real" / "new" / "deeper"},
        {real / "link" / "new" / ".." / "other" / "." / "x", real / "real" / "other" / "x"},
        {real / "missing" / ".." / ".." / ".." / ".." / ".." / ".." / ".." / ".." / "etc2", "/etc2"},
        {"/no-such-top/a", "/no-such-top/a"},
        {"rel/../x/./y", "x/y"},
        {"../up", "up"},
    };
    for (const auto& c : cases) EXPECT_EQ(resolve_path(c.given), c.resolved) << c.given;
}

}  // namespace
}  // namespace qir::workspace_list
