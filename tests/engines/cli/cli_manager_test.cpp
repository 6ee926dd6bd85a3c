// Finding the coding-agent tools and reading their status, against small stand-in programs.
#include "engines/cli/cli_manager.hpp"

#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qir::cli_manager {
namespace {

namespace fs = std::filesystem;

class CliManager : public ::testing::Test {
protected:
    fs::path folder(const std::string& name) { return dir.folder(name); }
    test::TempDir dir;
};

TEST_F(CliManager, TheVersionIsTheFirstNonEmptyLineOfStandardOutput) {
    fs::path bin = folder("bin");
    test::write_script(bin / "two-blank", "printf '\\n  \\n  1.2.3 (Claude Code)  \\nmore\\n'\nexit 3\n");
    test::write_script(bin / "stderr-only", "echo 9.9.9 >&2\n");
    test::write_script(bin / "path-echo", "echo \"$PATH\"\n");
    EXPECT_EQ(cli_version(bin / "two-blank"), "1.2.3 (Claude Code)");
    EXPECT_EQ(cli_version(bin / "stderr-only"), std::nullopt);
    EXPECT_EQ(cli_version(bin / "not-there"), std::nullopt);
    // The probe runs with the tool's own search path.
    EXPECT_THAT(*cli_version(bin / "path-echo"), ::testing::StartsWith(bin.string() + ":/opt/homebrew/bin:"));
}

TEST_F(CliManager, StatusesFollowTheCatalogueAndUnknownIdsAreRefused) {
    auto all = status_all();
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0].id, "claude");
    EXPECT_EQ(all[1].id, "gemini");
    EXPECT_EQ(all[2].id, "codex");
    EXPECT_EQ(all[3].id, "copilot");
    for (const CliStatus& s : all) EXPECT_EQ(s.installed, s.path.has_value()) << s.id;

    auto unknown = status_for("Claude");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "unknown CLI: Claude");
    auto claude = status_for("claude");
    ASSERT_TRUE(claude);
    EXPECT_EQ(claude->display, "Claude Code");

    CliStatus missing{.id = "gemini", .display = "Gemini CLI", .bin = "gemini", .installed = false, .path = {}, .version = {}, .docs_url = "u"};
    EXPECT_EQ(status_json(missing).dump(),
              R"({"id":"gemini","display":"Gemini CLI","bin":"gemini","installed":false,"path":null,"version":null,"docs_url":"u"})");
}

}  // namespace
}  // namespace qir::cli_manager
