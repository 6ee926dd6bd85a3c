// Path arguments of tool calls: which strings are paths (strict and lenient walks), where a
// path really leads, and the check that reports the ones outside the granted folders.
#include "engines/tool_calls/cloud_llm_privacy.hpp"
#include "mcp/mcp.hpp"
#include "protection/fs_scope.hpp"
#include "shell/app.hpp"
#include "storage/settings.hpp"
#include "support/env_override.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <optional>

namespace qir::fs_scope {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Texts = std::vector<std::string>;

TEST(PathArgsCollect, StrictWalk) {
    const std::string long_path = "/" + std::string(4096, 'a');  // 4097 bytes
    struct Case {
        const char* what;
        json arguments;
        Texts collected;
    };
    const Case cases[] = {
        {"path-valued arrays reach every element; nested objects classify afresh",
         {{"paths", {"/a/x", 3, {{"name", "/b"}}, {{"name", "plain"}}}}},
         {"/a/x", "/b"}},
        {"a path member keeps its text untrimmed, relative or empty", {{"Path", "  notes.txt  "}, {"cwd", ""}}, {"  notes.txt  ", ""}},
        {"path names by ending", {{"outputDir", "out"}, {"workingDirectory", "w"}, {"profile", "p"}, {"allocation", "l"}, {"mode", "m"}},
         {"l", "out", "p", "w"}},
        {"members in byte order of their names", {{"b_path", "2"}, {"B_path", "1"}, {"a_file", "3"}}, {"1", "3", "2"}},
        {"path-valued nested arrays", {{"files", {{"a", {"b"}}, "c"}}}, {"a", "b", "c"}},
        {"ambiguous: URL and e-mail are not paths", {{"uri", "https://example.com/x"}, {"to", "ann@example.com"}}, {}},
        {"ambiguous: a file URL is a lenient form", {{"uri", "file:///Users/a/x"}}, {"file:///Users/a/x"}},
        {"ambiguous: slashes, dots, tildes and file names",
         {{"to", "notes/out.md"}, {"source", "report.docx"}, {"target", ".env"}, {"dest", "~backup"}, {"from", "data.tar.gz"}},
         {"~backup", "data.tar.gz", "report.docx", ".env", "notes/out.md"}},
        {"ambiguous: numbers, sentences, bare words",
         {{"input", "3.14"}, {"output", "see file.txt now"}, {"src", "README"}, {"dst", "ends."}, {"root", ".hidden"}},
         {".hidden"}},
        {"ambiguous: array elements judged one by one", {{"targets", {"a.txt", "word", {"x.y"}}}}, {"a.txt", "x.y"}},
        {"ambiguous: objects classify their own members", {{"source", {{"path", "rel"}, {"note", "text"}}}}, {"rel"}},
        {"unclassified: absolute forms only",
         {{"query", "/etc/hosts"}, {"q2", "//cdn.example.com"}, {"pattern", "/*comment*/"}, {"q3", "\\srv"}, {"q4", "/"}},
         {"\\srv", "/etc/hosts"}},
        {"unclassified: lenient forms",
         {{"a", "~"}, {"b", "~/Documents"}, {"c", "~\\x"}, {"d", "\\\\server\\share"}, {"e", "FILE:x"}, {"f", "c:/temp"}, {"g", "C:\\t"}},
         {"~", "~/Documents", "~\\x", "\\\\server\\share", "FILE:x", "c:/temp", "C:\\t"}},
        {"unclassified: text around a path is not a path", {{"text", "look in ~/Documents"}, {"t", "c:"}, {"u", "1:/x"}}, {}},
        {"unclassified: too long or multi-line", {{"body", long_path}, {"b2", "/a\n/b"}}, {}},
        {"unclassified: exactly 4096 bytes", {{"body", long_path.substr(0, 4096)}}, {long_path.substr(0, 4096)}},
        {"trimmed for judging, collected as written", {{"query", "  /etc/x  "}}, {"  /etc/x  "}},
        {"numbers, flags and null never", {{"path", {1, true, nullptr}}, {"file", 2.5}}, {}},
        {"duplicates stay", {{"paths", {"/a", "/a"}}}, {"/a", "/a"}},
    };
    for (const Case& c : cases) EXPECT_EQ(collect_path_arguments(c.arguments, true), c.collected) << c.what;
    EXPECT_EQ(collect_path_arguments(json("/top/level"), true), Texts{"/top/level"});
    EXPECT_EQ(collect_path_arguments(json({"/a", "b"}), true), Texts{"/a"});
}

TEST(PathArgsCollect, NestingDeeperThanAThreadStackIsWalked) {
    // Arguments come from a model: nesting a million levels deep must not end the process.
    json deep = json::array({"/deep/a", json{{"name", "/deep/b"}}});
    for (int level = 0; level < 1'000'000; ++level) deep = level % 2 ? json::array({std::move(deep)}) : json{{"to", std::move(deep)}};
    const json arguments{{"paths", std::move(deep)}};
    EXPECT_EQ(collect_path_arguments(arguments, true), (Texts{"/deep/a", "/deep/b"}));
    EXPECT_TRUE(collect_path_arguments(arguments, false).empty());
}

TEST(PathArgsCollect, LenientWalk) {
    struct Case {
        const char* what;
        json arguments;
        Texts collected;
    };
    const Case cases[] = {
        {"drive letters, home-relative, UNC and file URLs anywhere",
         {{"destination", "C:\\temp"}, {"note", "~/x"}, {"uri", "file:///etc/x"}, {"to", {"\\\\srv\\s", "plain/rel.txt"}}},
         {"C:\\temp", "~/x", "\\\\srv\\s", "file:///etc/x"}},
        {"plain absolute paths are repository and site paths here", {{"path", "/Users/a/x"}, {"query", "/etc/hosts"}, {"to", "a/b.md"}}, {}},
        {"nested", {{"files", {{{"path", "~/secret"}}}}}, {"~/secret"}},
    };
    for (const Case& c : cases) EXPECT_EQ(collect_path_arguments(c.arguments, false), c.collected) << c.what;
}

TEST(PathArgsCollect, AmbiguousKeys) {
    for (const char* name : {"to", "URI", "Src", "dst", "from", "root", "uris", "dest", "input", "roots", "output", "source", "target",
                             "sources", "targets"})
        EXPECT_TRUE(is_ambiguous_path_key(name)) << name;
    for (const char* name : {"path", "tos", "sourcePath", "inputs", "destination", "", "t o"}) EXPECT_FALSE(is_ambiguous_path_key(name)) << name;
}

// A granted folder with links that stay inside and links that leave it.
class PathArgsDisk : public ::testing::Test {
protected:
    void SetUp() override {
        top = fs::canonical(dir.path());
        granted = top / "granted";
        away = top / "away";
        fs::create_directories(granted / "docs");
        fs::create_directories(away);
        test::write_file(granted / "docs" / "a.txt", "a");
        fs::create_symlink(away, granted / "out");
        fs::create_symlink("docs", granted / "in");
        fs::create_symlink(away / "new.txt", granted / "dangling");
        fs::create_symlink("loop", granted / "loop");
    }
    std::string g(const std::string& rest = "") const { return rest.empty() ? granted.string() : (granted / rest).string(); }

    test::TempDir dir;
    fs::path top, granted, away;
};

TEST_F(PathArgsDisk, CanonicalizeExisting) {
    struct Case {
        std::string path;
        std::optional<std::string> real;
    };
    const Case cases[] = {
        {g("docs/a.txt"), g("docs/a.txt")},
        {g("in/a.txt"), g("docs/a.txt")},
        {g("in/new/b.txt"), g("docs/new/b.txt")},
        {g("out/x.txt"), (away / "x.txt").string()},
        {g("dangling"), (away / "new.txt").string()},  // followed even though its target is missing
        {g("docs/file~x.txt"), g("docs/file~x.txt")},
        {g("docs/PROGRA~1/x"), std::nullopt},           // a short name could alias anything
        {g("docs/a~"), g("docs/a~")},
        {g("missing/../../x"), std::nullopt},
        {g("loop/x"), std::nullopt},
        {"/", "/"},
        {g("docs/a.txt/x"), g("docs/a.txt/x")},         // under a file: judged by the file
    };
    for (const Case& c : cases) EXPECT_EQ(canonicalize_existing(c.path), c.real) << c.path;
}

TEST_F(PathArgsDisk, PathsOutsideJudgeTextThenRealLocation) {
    const Texts roots{g()};
    const Texts paths{
        g("docs/a.txt"),                           // inside
        g("docs/not-yet/created.txt"),             // inside: judged by its nearest existing folder
        "file://localhost" + g("docs/a.txt"),      // inside, as a URL
        g("in/new.txt"),                           // inside through an inner link
        g("out/new.txt"),                          // text inside, real location outside
        g("dangling"),                             // text inside, writes would land outside
        g("loop/x"),                               // cannot be worked out
        "docs/a.txt",                              // relative: never inside
        "  " + g("docs/a.txt") + "  ",             // spaces around an absolute path
        top.string() + "/GRANTED/docs/a.txt",      // another case is another folder
        (away / "x").string(),                     // plainly outside
        g("docs/PROGRA~1/x"),                      // short-name tail
    };
    EXPECT_EQ(paths_outside(paths, roots),
              (Texts{g("out/new.txt"), g("dangling"), g("loop/x"), "docs/a.txt", top.string() + "/GRANTED/docs/a.txt", (away / "x").string(),
                     g("docs/PROGRA~1/x")}));
    // A grant stored with spaces around it, or as a file URL, is the same folder.
    EXPECT_TRUE(paths_outside({g("docs/a.txt"), g("in/x")}, {"  " + g() + "  "}).empty());
    EXPECT_TRUE(paths_outside({g("docs/a.txt"), g("in/x")}, {"file://" + g()}).empty());
    // Broad roots admit nothing.
    EXPECT_EQ(paths_outside({g("docs/a.txt")}, {"/"}), Texts{g("docs/a.txt")});
    EXPECT_TRUE(paths_outside({}, roots).empty());
}

// The whole check as the tool-call pipeline runs it, with the application's own settings.
class PathArgsCheck : public PathArgsDisk {
protected:
    void SetUp() override {
        PathArgsDisk::SetUp();
        fs::create_directories(top / "home" / "u");
        home.emplace("HOME", (top / "home" / "u").string());
        fs::create_directories(top / "ws");
        ASSERT_TRUE(settings::write_string(app, "workspace_path", (top / "ws").string()));
        ASSERT_TRUE(settings::store_set(app, "granted_file_roots", json::array({g(), (top / "home").string()})));
    }
    test::TempDir data;
    shell::App app{shell::Paths{data.path(), data.path() / "logs"}};
    std::optional<test::EnvOverride> home;
};

TEST_F(PathArgsCheck, OutOfScopePathsByServer) {
    // The folder holding the home folder is granted but never served.
    EXPECT_EQ(mcp::filesystem_roots(app), (Texts{(top / "ws").string(), g()}));

    const std::string in_home = (top / "home" / "u" / "notes.txt").string();
    const json arguments{{"path", g("docs/a.txt")}, {"destination", "C:\\temp"}, {"query", in_home}, {"to", (top / "ws" / "new.md").string()}};
    struct Case {
        std::string server, tool;
        Texts outside;
    };
    const Case cases[] = {
        {"", "qir_read_file", {}},                            // built-in: its paths go through resolve_in_roots
        {"", "torvan_read", {}},
        {"", "open_url", {"C:\\temp", in_home}},               // not built in: strict
        {"filesystem", "read_file", {"C:\\temp", in_home}},
        {"filesystem", "qir_read_file", {"C:\\temp", in_home}},  // the exemption is for tools without a server
        {"github", "create_file", {"C:\\temp"}},
        {"wordpress-site", "upload", {"C:\\temp"}},
        {"wordpress-site@blog", "upload", {"C:\\temp"}},
        {"wordpress-site@", "upload", {"C:\\temp", in_home}},   // nothing after "@": an ordinary server
        {"wordpress-sites", "upload", {"C:\\temp", in_home}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(cloud_llm::out_of_scope_paths(app, c.server, c.tool, arguments), c.outside) << c.server << " " << c.tool;

    EXPECT_EQ(cloud_llm::out_of_scope_paths(app, "filesystem", "write", {{"path", g("out/planted.sh")}}), Texts{g("out/planted.sh")});
    EXPECT_TRUE(cloud_llm::out_of_scope_paths(app, "filesystem", "write", {{"text", "no paths here"}}).empty());
}

}  // namespace
}  // namespace qir::fs_scope
