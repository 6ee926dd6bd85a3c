// Registered workspace paths, the workspace root and the too-broad-folder test.
#include "work/workspaces.hpp"

#include "storage/settings.hpp"
#include "shell/app.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace qir::app {
namespace {

namespace fs = std::filesystem;

TEST(Workspaces, PathsAreEveryNonEmptyPathInStoredOrder) {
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
    for (const Case& c : cases) EXPECT_EQ(workspace_paths(c.text), c.paths) << c.text.value_or("<none>");
}

class WorkspaceRoot : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* home = std::getenv("HOME")) saved_home = home;
    }
    void TearDown() override {
        if (saved_home)
            ::setenv("HOME", saved_home->c_str(), 1);
        else
            ::unsetenv("HOME");
    }
    test::TempDir dir;
    shell::App app{shell::Paths{dir.path(), dir.path() / "logs"}};
    std::optional<std::string> saved_home;
};

TEST_F(WorkspaceRoot, TheSettingWinsUntrimmedAndTheHomeDefaultOtherwise) {
    ::setenv("HOME", "/home/ann", 1);
    EXPECT_EQ(workspace_root(app), "/home/ann/Torvan");
    ASSERT_TRUE(settings::write_string(app, "workspace_path", ""));
    EXPECT_EQ(workspace_root(app), "/home/ann/Torvan");
    ASSERT_TRUE(settings::write_string(app, "workspace_path", " /srv/work "));
    EXPECT_EQ(workspace_root(app), " /srv/work ");
}

TEST(Workspaces, TheRootAndTheHomeFolderWithItsAncestorsAreTooBroad) {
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

}  // namespace
}  // namespace qir::app
