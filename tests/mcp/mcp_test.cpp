// Secret masking, the application's own server program and the filesystem server's folders.
#include "mcp/mcp.hpp"
#include "mcp/mcp_bundled.hpp"

#include "shell/app.hpp"
#include "mcp/secret_mask.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace qir::mcp {
namespace {

namespace fs = std::filesystem;

TEST(Mcp, ConfiguredSecretsAndVendorTokensAreMasked) {
    struct Case {
        const char* what;
        std::string text;
        std::map<std::string, std::string> secrets;
        std::string expected;
    };
    const Case cases[] = {
        {"trimmed value of a token name", "a hunter2-value b hunter2-value", {{"GITHUB_TOKEN", "  hunter2-value "}}, "a *** b ***"},
        {"seven bytes stay", "pass 1234567", {{"API_KEY", "1234567"}}, "pass 1234567"},
        {"markers inside words", "x=monkey-value-1 y=author-value-2", {{"MONKEY", "monkey-value-1"}, {"AUTHOR", "author-value-2"}}, "x=*** y=***"},
        {"names without a marker stay", "port 8080808080", {{"PORT", "8080808080"}}, "port 8080808080"},
        {"prefix inside a word", "myghp_abc123 end", {}, "my*** end"},
        {"prefix at the end or before a dot", "sk- and ghp_.x and xoxb-", {}, "sk- and ghp_.x and xoxb-"},
        {"token up to the dot", "ya29.a0AfH6SMB.rest", {}, "***.rest"},
        {"two tokens of one form", "github_pat_11A_x then github_pat_22B", {}, "*** then ***"},
        {"every form", "ghp_1 gho_2 github_pat_3 xoxb-4 xoxp-5 sk-6 ya29.7 GOCSPX-8", {}, "*** *** *** *** *** *** *** ***"},
        {"secret holding a prefix", "key sk-secret-value!", {{"OPENAI_API_KEY", "sk-secret-value"}}, "key ***!"},
        {"non-ASCII ends a token", "sk-abcé", {}, "***é"},
    };
    for (const Case& c : cases) EXPECT_EQ(redact_secrets(c.text, c.secrets), c.expected) << c.what;
}

TEST(Mcp, OnlyMurmexWithItsProgramInPlaceCountsAsInstalled) {
    test::TempDir dir;
    shell::App app(shell::Paths{dir.path(), dir.path() / "logs"});
    EXPECT_FALSE(is_bundled_installed(app, "murmex"));
    test::write_file(dir.path() / "mcp-binaries" / "murmex" / "qir-murmex", "program");
    EXPECT_TRUE(is_bundled_installed(app, "murmex"));
    test::write_file(dir.path() / "mcp-binaries" / "github" / "qir-murmex", "program");
    EXPECT_FALSE(is_bundled_installed(app, "github"));
    EXPECT_FALSE(is_bundled_installed(app, "Murmex"));
}

TEST(Mcp, FilesystemRootsLeaveOutTheRootAndTheHomeFoldersAncestors) {
    test::TempDir dir;
    fs::path home = dir.path() / "home" / "ann";
    fs::create_directories(home / "Projects");
    std::vector<std::string> allowed{"/", dir.path().string(), (dir.path() / "home").string(), home.string(),
                                     (home / "Projects").string(), "/nonexistent/qir/folder"};
    EXPECT_EQ(filesystem_roots_from(allowed, home),
              (std::vector<std::string>{(home / "Projects").string(), "/nonexistent/qir/folder"}));
}

}  // namespace
}  // namespace qir::mcp
