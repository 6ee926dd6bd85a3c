// The file-access scope: path parsing, both containment tests (against real symbolic links
// in a temporary folder), the stored granted folders and their commands.
#include "protection/fs_scope.hpp"

#include "protection/fs_scope_commands.hpp"
#include "storage/settings.hpp"
#include "shell/app.hpp"
#include "shell/ipc.hpp"
#include "protection/security_settings.hpp"
#include "support/env_override.hpp"
#include "support/temp_dir.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <optional>

namespace qir::fs_scope {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string outside(const std::string& path) { return fmt::format(fmt::runtime(OUTSIDE_ROOTS), path); }
std::string via_link(const std::string& path) { return fmt::format(fmt::runtime(OUTSIDE_VIA_SYMLINK), path); }

TEST(FsScopeParse, PathsAndFileUrls) {
    using Components = std::vector<std::string>;
    struct Case {
        std::string text;
        std::optional<Components> components;  // nothing: the failure below
        ParseFailure failure = ParseFailure::Invalid;
    };
    const Case cases[] = {
        {"/", Components{}},
        {"file:///", Components{}},
        {"/a/./b//c/", Components{"a", "b", "c"}},
        {" \xC2\xA0/Users/a\t", Components{"Users", "a"}},  // Unicode white space around it
        {"/Users/A b/x\x7f", Components{"Users", "A b", "x\x7f"}},
        {"file://localhost/Users/a%20b", Components{"Users", "a b"}},
        {"FILE://LocalHost/x", Components{"x"}},
        {"file://server/share/x", Components{"server", "share", "x"}},
        {"file:///caf%C3%A9", Components{"caf\xC3\xA9"}},
        {"/a\\..\\b", Components{"a\\..\\b"}},  // a backslash is an ordinary character here
        {"\\\\server\\share", std::nullopt, ParseFailure::NotAbsolute},
        {"C:\\x", std::nullopt, ParseFailure::NotAbsolute},
        {"notes/plan.md", std::nullopt, ParseFailure::NotAbsolute},
        {"file://", std::nullopt, ParseFailure::NotAbsolute},
        {"file://localhost", std::nullopt, ParseFailure::NotAbsolute},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"file:", std::nullopt},
        {"file:/Users/a", std::nullopt},
        {"file:x", std::nullopt},
        {"~/Projects", std::nullopt},
        {"~", std::nullopt},
        {"/Users/a/../x", std::nullopt},
        {"/a/..", std::nullopt},
        {"/a\tb", std::nullopt},
        {"/a\nb", std::nullopt},
        {"file:///a%2", std::nullopt},
        {"file:///a%zz", std::nullopt},
        {"file:///a%FF", std::nullopt},        // not UTF-8 once decoded
        {"file:///%2e%2e/etc", std::nullopt},  // ".." once decoded
        {"file:///ok%00/x", std::nullopt},     // a decoded NUL would cut the path short
        {"file:///a%0Ab", std::nullopt},
    };
    for (const Case& c : cases) {
        auto parsed = parse_path(c.text);
        if (c.components) {
            ASSERT_TRUE(parsed) << '"' << c.text << '"';
            EXPECT_EQ(parsed->components, *c.components) << '"' << c.text << '"';
        } else {
            ASSERT_FALSE(parsed) << '"' << c.text << '"';
            EXPECT_EQ(parsed.error(), c.failure) << '"' << c.text << '"';
        }
    }
}

TEST(FsScopeParse, ContainingRootMatchesOnlyAtAFolderBoundary) {
    const std::vector<std::string> roots{"/ws/a", "C:\\proj\\"};
    struct Case {
        std::string path;
        std::optional<std::string> root;
    };
    const Case cases[] = {
        {"/ws/a", "/ws/a"},          {"/ws/a/", "/ws/a"},       {"/ws/a/b/c", "/ws/a"}, {"C:/proj/x", "C:\\proj\\"},
        {"C:\\proj", "C:\\proj\\"}, {"/ws/ab", std::nullopt},            {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(containing_root(roots, c.path), c.root) << c.path;
    EXPECT_EQ(containing_root({"/ws/a"}, "/ws/ab"), std::nullopt);
    EXPECT_EQ(containing_root({"/ws/a"}, "/ws"), std::nullopt);
    EXPECT_EQ(containing_root({""}, "/x"), std::nullopt) << "an empty root is no folder";
    EXPECT_EQ(containing_root({}, "/x"), std::nullopt);
}

TEST(FsScopeParse, LexicalNormalisationAndFolderKeys) {
    const std::pair<std::string, std::string> normalised[] = {
        {"/a/b/../c", "/a/c"}, {"/a/./b/", "/a/b"}, {"a/../../b", "../b"}, {"/../x", "/../x"},
        {"a/..", ""},          {"//a//b", "/a/b"},  {"../../x", "../../x"}, {"/a/b/c/../../d", "/a/d"},
    };
    for (const auto& [path, want] : normalised) EXPECT_EQ(normalize_lexically(path), want) << path;

    const std::pair<std::string, std::string> keys[] = {
        {"/Users/A/Projects/", "/Users/A/Projects"},  // case kept: another case is another folder
        {"/", "/"},
        {"\\srv\\share\\", "/srv/share"},
        {"/a/b/../c///", "/a/c"},
        {"/caf\xE9", "/caf\xEF\xBF\xBD"},  // a byte that is not UTF-8
    };
    for (const auto& [path, want] : keys) EXPECT_EQ(folder_key(path), want) << path;
}

TEST(FsScopeParse, TooBroadRoots) {
    const std::pair<std::string, bool> cases[] = {
        {"/", true},          {"file:///", true},         {"/home", true},      {"/Users", true},      {"/USERS/", true},
        {"/HoMe", true},      {"/Documents and Settings", true}, {"relative", true}, {"~/x", true},     {"", true},
        {"/Users/alice", false}, {"/Volumes", false},       {"/tmp", false},     {"/homes", false},     {"/home/u", false},
    };
    for (const auto& [root, broad] : cases) EXPECT_EQ(is_too_broad_root(root), broad) << root;
}

TEST(FsScopeWithin, ComponentContainmentWithoutTheDisk) {
    const std::vector<std::string> projects{"/Users/a/Projects"};
    struct Case {
        std::string path;
        std::vector<std::string> roots;
        bool within;
    };
    const Case cases[] = {
        {"/Users/a/Projects", projects, true},
        {"/Users/a/Projects/x.txt", projects, true},
        {"/Users/a/Projects//sub/./x", projects, true},
        {"file://localhost/Users/a/Projects/x.txt", projects, true},
        {"file:///Users/a/Projects/a%20b", projects, true},
        {"file://otherhost/Users/a/Projects/x.txt", projects, false},
        {"~/Projects", projects, false},
        {"/Users/a/Projects/../x", projects, false},
        {"/Users/a/ProjectsX/y", projects, false},
        {"/Users/a", projects, false},
        {"Projects/x", projects, false},
        // Names differ by case on these file systems: a case-changed path is another folder.
        {"/USERS/A/PROJECTS/x", projects, false},
        {"/Users/a/projects/x", projects, false},
        // Broad and unparsable roots are skipped, later roots still count.
        {"/Users/a/x", {"/Users", "/"}, false},
        {"/etc/passwd", {"/", "file:///", "/home"}, false},
        {"/srv/data/x", {"~/srv", "relative", "/srv/data"}, true},
        {"/srv/data/x", {}, false},
        {"/", {"/"}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_within_roots(c.path, c.roots), c.within) << c.path;
}

TEST(FsScopeRoots, NormalisedRootList) {
    EXPECT_EQ(normalize_root_list({"/b", " /a ", "/b", "", "  ", "/A", "/a/"}), (std::vector<std::string>{"/A", "/a", "/a/", "/b"}));
    EXPECT_TRUE(normalize_root_list({}).empty());
}

// A real folder tree with symbolic links that stay inside the root and links that leave it.
class FsScopeResolve : public ::testing::Test {
protected:
    void SetUp() override {
        top = fs::canonical(dir.path());
        root = top / "root";
        away = top / "away";
        fs::create_directories(root / "sub");
        fs::create_directories(away);
        fs::create_symlink(away, root / "escape");                   // absolute link out
        fs::create_symlink("../away", root / "climb");               // relative link out
        fs::create_symlink(away / "planted.txt", root / "dangling"); // missing target out
        fs::create_symlink("sub", root / "inner");                   // stays inside
        fs::create_symlink("loop", root / "loop");                   // a link to itself
        fs::create_symlink(root, top / "rootlink");                  // a root reached through a link
    }
    std::string r(const std::string& rest = "") const { return rest.empty() ? root.string() : (root / rest).string(); }

    test::TempDir dir;
    fs::path top, root, away;
};

TEST_F(FsScopeResolve, RealLinksNonExistentTailsAndRelativePaths) {
    const std::vector<std::string> roots{r()};
    struct Case {
        std::string path;
        Result<std::string> want;
    };
    const Case cases[] = {
        {"notes/plan.md", r("notes/plan.md")},  // relative to the base; neither exists yet
        {r(), r()},
        {r() + "/", r()},
        {r("sub/./x/../y.txt"), r("sub/y.txt")},
        {r("new/folder/file.txt"), r("new/folder/file.txt")},
        {r("inner/new.txt"), r("inner/new.txt")},                // the link stays inside
        {"~/x", r("~/x")},                                        // no home expansion: a folder called ~
        {"   ", fail(std::string(PATH_REQUIRED))},
        {"", fail(std::string(PATH_REQUIRED))},
        {r("../away/x"), fail(outside((away / "x").string()))},
        {"../away/x", fail(outside((away / "x").string()))},
        {away.string(), fail(outside(away.string()))},
        {r() + "X/y", fail(outside(r() + "X/y"))},               // a sibling that shares a prefix
        {r("escape/secret.txt"), fail(via_link(r("escape/secret.txt")))},
        {r("escape"), fail(via_link(r("escape")))},
        {r("climb/new/file.txt"), fail(via_link(r("climb/new/file.txt")))},
        {r("dangling"), fail(via_link(r("dangling")))},          // writing through it would land outside
        {r("loop/x"), fail(via_link(r("loop/x")))},              // cannot be worked out: refused
    };
    for (const Case& c : cases) EXPECT_EQ(resolve_in_roots(c.path, roots, r()), c.want) << '"' << c.path << '"';
}

TEST_F(FsScopeResolve, CaseChangedPathsAreOtherFolders) {
    std::string upper = top.string() + "/ROOT/x.txt";
    EXPECT_EQ(resolve_in_roots(upper, {r()}, r()), fail(outside(upper)));
    // Even when a folder of that name really exists.
    fs::create_directories(top / "ROOT");
    EXPECT_EQ(resolve_in_roots(upper, {r()}, r()), fail(outside(upper)));
}

TEST_F(FsScopeResolve, RootsAreComparedOnTheirRealLocations) {
    const std::string through = (top / "rootlink" / "sub" / "x").string();
    EXPECT_EQ(resolve_in_roots(through, {(top / "rootlink").string()}, r()), through);
    // A granted link whose target is outside: the text passes, the real location is the link's target.
    fs::create_symlink(away, top / "awaylink");
    const std::string via = (top / "awaylink" / "x").string();
    EXPECT_EQ(resolve_in_roots(via, {(top / "awaylink").string()}, r()), via);
    // The root "/" contains only itself.
    EXPECT_EQ(resolve_in_roots("/", {"/"}, "/"), "/");
    EXPECT_EQ(resolve_in_roots("/etc/hosts", {"/"}, "/"), fail(outside("/etc/hosts")));
    // Nothing resolvable to compare with: the lexical answer stands.
    EXPECT_EQ(resolve_in_roots("/nonexistent-qir/ws/x", {"/nonexistent-qir/ws"}, "/nonexistent-qir/ws"), "/nonexistent-qir/ws/x");
}

// ---- the stored folders and the commands ----

class FsScopeStore : public ::testing::Test {
protected:
    void SetUp() override { home.emplace("HOME", (dir.path() / "home").string()); }
    json stored() {
        auto store = app.stores().open(settings::SETTINGS_FILE);
        auto value = (*store)->get(std::string(GRANTED_ROOTS_KEY));
        return value ? *value : json();
    }
    Result<json> call(Result<json> (*body)(shell::App&, const shell::Args&), const std::string& name, json payload) {
        shell::Payload held = std::move(payload);
        shell::Args args(name, held);
        return body(app, args);
    }

    test::TempDir dir;
    shell::App app{shell::Paths{dir.path() / "data", dir.path() / "logs"}};
    std::optional<test::EnvOverride> home;
};

TEST_F(FsScopeStore, GrantedAndAllowedRootsReadTheStoredList) {
    const std::string workspace = (dir.path() / "home").string() + "/Torvan";
    EXPECT_TRUE(granted_file_roots(app).empty());
    EXPECT_EQ(allowed_roots(app), std::vector<std::string>{workspace});

    ASSERT_TRUE(settings::store_set(app, std::string(GRANTED_ROOTS_KEY), json::array({"  /Users/a/Projects ", "", 3, "/Volumes/Data"})));
    EXPECT_EQ(granted_file_roots(app), (std::vector<std::string>{"/Users/a/Projects", "/Volumes/Data"}));
    EXPECT_EQ(allowed_roots(app), (std::vector<std::string>{workspace, "  /Users/a/Projects ", "/Volumes/Data"}));
    EXPECT_EQ(call(fs_scope_commands::get_granted_file_roots, "get_granted_file_roots", json::object()), json({"/Users/a/Projects", "/Volumes/Data"}));

    // A list stored as a JSON string is not the list.
    ASSERT_TRUE(settings::store_set(app, std::string(GRANTED_ROOTS_KEY), R"(["/x"])"));
    EXPECT_TRUE(granted_file_roots(app).empty());
}

TEST_F(FsScopeStore, WorkspaceFolderFallsBackToTheHomeFolder) {
    const std::string fallback = (dir.path() / "home").string() + "/Torvan";
    const std::pair<std::optional<json>, std::string> cases[] = {
        {std::nullopt, fallback},
        {json(""), fallback},
        {json(42), fallback},
        {json(" /srv/ws "), " /srv/ws "},  // used as stored
    };
    for (const auto& [value, want] : cases) {
        if (value)
            ASSERT_TRUE(settings::store_set(app, std::string(WORKSPACE_PATH_KEY), *value));
        else
            ASSERT_TRUE(settings::store_delete(app, std::string(WORKSPACE_PATH_KEY)));
        EXPECT_EQ(call(fs_scope_commands::fs_workspace_root, "fs_workspace_root", json::object()), json(want));
        EXPECT_EQ(allowed_roots(app).front(), want);
    }
}

TEST_F(FsScopeStore, StoringNormalisesTheList) {
    ASSERT_TRUE(store_granted_roots(app, {"/b", " /a", "/b", ""}));
    EXPECT_EQ(stored(), json({"/a", "/b"}));
    // Saved to the file, not only held in memory.
    auto text = test::read_file(dir.path() / "data" / settings::SETTINGS_FILE);
    EXPECT_EQ(json::parse(text)[std::string(GRANTED_ROOTS_KEY)], json({"/a", "/b"}));
}

TEST_F(FsScopeStore, SetCommandRemovesFreelyButNeverAddsWithoutTheOwner) {
    ASSERT_TRUE(store_granted_roots(app, {"/a", "/b", "/c"}));
    // Only removals: the guard lets it pass and the list is stored normalised.
    EXPECT_EQ(call(fs_scope_commands::set_granted_file_roots, "set_granted_file_roots", {{"roots", {"/b", " /a", "/b", ""}}}), json(nullptr));
    EXPECT_EQ(stored(), json({"/a", "/b"}));
    // Adding a folder weakens protection: refused, nothing stored.
    auto added = call(fs_scope_commands::set_granted_file_roots, "set_granted_file_roots", {{"roots", {"/a", "/b", "/z"}}});
    ASSERT_FALSE(added);
    EXPECT_TRUE(added.error().starts_with(security_settings::SECURITY_AUTH_REQUIRED)) << added.error();
    EXPECT_EQ(stored(), json({"/a", "/b"}));
    // A missing or mistyped argument is the router's rejection, naming the key.
    for (const json& payload : {json::object(), json{{"roots", "/a"}}, json{{"roots", {1, 2}}}}) {
        auto rejected = call(fs_scope_commands::set_granted_file_roots, "set_granted_file_roots", payload);
        ASSERT_FALSE(rejected) << payload.dump();
        EXPECT_NE(rejected.error().find("roots"), std::string::npos) << rejected.error();
    }
    EXPECT_EQ(stored(), json({"/a", "/b"}));
}

}  // namespace
}  // namespace qir::fs_scope
