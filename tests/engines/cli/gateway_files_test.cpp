// The configuration the command-line engines read: the Claude file, QIR's block in the Codex
// configuration, and the Gemini settings file, each exposing only the approval gateway.
#include "engines/cli/gateway_files.hpp"

#include "engines/cli/mcp_host.hpp"
#include "shell/app.hpp"
#include "support/mcp_peers.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

namespace qir::gateway_files {
namespace {

// The failure text, or "(succeeded)".
template <class T>
std::string error_of(const Result<T>& result) {
    return result ? std::string("(succeeded)") : result.error();
}

using nlohmann::json;
namespace fs = std::filesystem;

const std::string BEGIN = std::string(CODEX_BLOCK_BEGIN);
const std::string END = std::string(CODEX_BLOCK_END);

mode_t mode_of(const fs::path& path) {
    struct stat info{};
    ::stat(path.c_str(), &info);
    return info.st_mode & 0777;
}

class GatewayFiles : public ::testing::Test {
protected:
    void run_gateway() { app.state().manage(std::make_shared<mcp_host::GatewayInfo>(mcp_host::GatewayInfo{"tok-123", 4321})); }
    test::TempDir dir;
    shell::App app{shell::Paths{dir.path() / "data", dir.path() / "logs"}};
};

TEST_F(GatewayFiles, TheClaudeFileCarriesTheTokenInAHeaderAndOnlyItsOwner) {
    fs::path file = dir.path() / "data" / CLI_MCP_CONFIG_FILE;
    test::write_file(file, "old");
    ::chmod(file.c_str(), 0644);
    {
        test::LogCapture log;
        EXPECT_EQ(write_cli_mcp_config(app), std::nullopt);
        EXPECT_NE(log.text().find("[mcp] gateway unavailable — exposing NO MCP servers to the Claude CLI (the raw fleet would bypass approval)"),
                  std::string::npos);
    }
    EXPECT_EQ(test::read_file(file), "old") << "an older file stays as it was";

    run_gateway();
    EXPECT_EQ(gateway_url(app), "http://127.0.0.1:4321/mcp");
    // A second name for the old file: a rewrite in place would show through it, a whole new
    // file renamed over the old one does not.
    fs::create_hard_link(file, dir.path() / "old-link");
    test::LogCapture log;
    EXPECT_EQ(write_cli_mcp_config(app), file);
    EXPECT_EQ(test::read_file(dir.path() / "old-link"), "old");
    EXPECT_EQ(test::read_file(file), R"({
  "mcpServers": {
    "qir-gateway": {
      "headers": {
        "Authorization": "Bearer tok-123"
      },
      "type": "http",
      "url": "http://127.0.0.1:4321/mcp"
    }
  }
})");
    EXPECT_EQ(mode_of(file), 0600u) << "the file holds the gateway token";
    EXPECT_NE(log.text().find("[cli-mcp] exposed 1 MCP servers to the CLI engine at " + file.string()), std::string::npos);
}

TEST(CodexBlock, TheEntryQuotesItsAddressAndNamesTheTokenVariable) {
    EXPECT_EQ(codex_gateway_entry("http://127.0.0.1:4321/mcp"),
              "[mcp_servers.qir_gateway]\n"
              "url = \"http://127.0.0.1:4321/mcp\"\n"
              "bearer_token_env_var = \"QIR_GATEWAY_TOKEN\"\n"
              "tool_timeout_sec = 180\n"
              "\n"
              "[mcp_servers.qir_gateway.tools.qir_run_tool]\n"
              "approval_mode = \"approve\"\n");
    EXPECT_EQ(toml_quote("a\tb\nc\rd\"e\\f"), R"("a\tb\nc\rd\"e\\f")");
    EXPECT_EQ(toml_quote(std::string("x\x01y", 3)), R"("x\u0001y")");
    EXPECT_TRUE(same_toml("k = " + toml_quote(std::string("x\x01\x7f\"\\y", 6)) + "\n", "k = \"x\\u0001\\u007F\\\"\\\\y\"\n"));
}

TEST(CodexBlock, TheBlockIsPlacedLastAndOldCopiesGo) {
    const std::string entry = codex_gateway_entry("http://127.0.0.1:4321/mcp");
    const std::string block = BEGIN + "\n" + entry + END + "\n";
    struct Case {
        const char* what;
        std::string text;
        std::vector<std::string> entries;
        std::vector<std::string> legacy;
        std::string expected;
    };
    const Case cases[] = {
        {"an empty file", "", {entry}, {}, block},
        {"no entries: the two markers alone", "model = \"o3\"\n", {}, {}, "model = \"o3\"\n\n" + BEGIN + "\n" + END + "\n"},
        {"a file without a final line break", "model = \"o3\"", {entry}, {}, "model = \"o3\"\n\n" + block},
        {"trailing blank lines become one", "model = \"o3\"\n\n\n  \n", {entry}, {}, "model = \"o3\"\n\n" + block},
        {"an old block in the middle moves to the end",
         "a = 1\n" + BEGIN + "\n[mcp_servers.qir_gateway]\nurl = \"http://127.0.0.1:1/mcp\"\n\n[profile]\nx = 2\n" + END + "\n[other]\ny = 3\n",
         {entry}, {}, "a = 1\n[profile]\nx = 2\n[other]\ny = 3\n\n" + block},
        {"a gateway table outside any block is replaced",
         "[mcp_servers.qir_gateway]\nurl = \"http://old\"\n\n[mcp_servers.github]\ncommand = \"gh\"\n", {entry}, {},
         "[mcp_servers.github]\ncommand = \"gh\"\n\n" + block},
        {"and removed when there is no gateway", "[mcp_servers.qir_gateway]\nurl = \"http://old\"\n", {}, {}, BEGIN + "\n" + END + "\n"},
        {"comments after a removed table stay",
         "[mcp_servers.qir_x]\nurl = \"u\"\n# the user's note\n\n[tui]\nmode = 1\n", {entry}, {},
         "# the user's note\n\n[tui]\nmode = 1\n\n" + block},
        {"a legacy name outside the block stays", "[mcp_servers.github]\ncommand = \"gh\"\n", {entry}, {"github"},
         "[mcp_servers.github]\ncommand = \"gh\"\n\n" + block},
        {"a legacy name inside an old block goes", BEGIN + "\n[mcp_servers.github]\ncommand = \"gh\"\n" + END + "\n", {entry}, {"github"}, block},
        {"a TOML error only inside the old block", "a = 1\n" + BEGIN + "\n[mcp_servers.qir_gateway]\nurl = \n" + END + "\n", {entry}, {},
         "a = 1\n\n" + block},
    };
    for (const Case& c : cases) {
        auto result = write_codex_gateway_block(c.text, c.entries, c.legacy);
        ASSERT_TRUE(result) << c.what << ": " << result.error();
        EXPECT_EQ(*result, c.expected) << c.what;
    }
}

TEST(CodexBlock, MostlyCrlfFilesGetCrlfBlockLines) {
    auto result = write_codex_gateway_block("a = 1\r\nb = 2\r\nc = 3\n", {codex_gateway_entry("http://127.0.0.1:1/mcp")}, {});
    ASSERT_TRUE(result) << result.error();
    std::string block = result->substr(result->find(BEGIN));
    EXPECT_EQ(block.find("\r\n"), BEGIN.size());
    std::size_t lf = 0, crlf = 0;
    for (std::size_t i = 0; i < block.size(); ++i)
        if (block[i] == '\n') (i > 0 && block[i - 1] == '\r') ? ++crlf : ++lf;
    EXPECT_EQ(lf, 0u) << "every line of the block, the entry's too, ends in CRLF";
    EXPECT_EQ(crlf, 9u);
    EXPECT_TRUE(result->starts_with("a = 1\r\nb = 2\r\nc = 3\n\r\n"));
}

TEST(CodexBlock, RefusalsLeaveTheFileAsTheUserHasIt) {
    const std::string entry = codex_gateway_entry("http://127.0.0.1:4321/mcp");
    struct Case {
        const char* what;
        std::string text;
        std::vector<std::string> entries;
        std::vector<std::string> legacy;
        std::string refusal;
    };
    const Case cases[] = {
        {"an error in the user's own text", "model = \n", {entry}, {},
         "the Codex config already has a TOML error outside QIR's entry (TOML parse error at line 1, column 9)"},
        {"a gateway the user defined inline", "mcp_servers = { qir_gateway = { url = \"x\" } }\n", {}, {},
         "an qir_gateway entry QIR does not manage is still in the Codex config"},
        {"an inline gateway clashes with QIR's table", "mcp_servers = { qir_gateway = { url = \"x\" } }\n", {entry}, {},
         "updating QIR's entry would not give valid TOML (TOML parse error at line 5, column 1)"},
        {"a legacy entry split across the block and the user's settings",
         BEGIN + "\n[mcp_servers.github]\ncommand = \"gh\"\n" + END + "\n[mcp_servers.github.env]\nTOKEN = \"t\"\n", {entry}, {"github"},
         "an old QIR server entry is split across QIR's block and the user's settings"},
        {"an entry that would put keys into the user's table", "[profile]\nx = 1\n", {"stray = 1\n"}, {},
         "updating QIR's entry would change settings outside it"},
    };
    for (const Case& c : cases) {
        auto result = write_codex_gateway_block(c.text, c.entries, c.legacy);
        ASSERT_FALSE(result) << c.what << " gave:\n" << *result;
        EXPECT_EQ(result.error(), c.refusal) << c.what;
    }
}

TEST(GeminiSettings, OnlyTheServersMemberChangesAndCommentsStay) {
    json servers = {{"qir-gateway", {{"httpUrl", "http://127.0.0.1:4321/mcp"}, {"headers", {{"Authorization", "Bearer t"}}}}}};
    const std::string value = R"({
    "qir-gateway": {
      "headers": {
        "Authorization": "Bearer t"
      },
      "httpUrl": "http://127.0.0.1:4321/mcp"
    }
  })";
    struct Case {
        const char* what;
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {"a plain file", R"({"theme": "dark", "mcpServers": {"mine": {"command": "x"}}})",
         R"({"theme": "dark", "mcpServers": {
  "qir-gateway": {
    "headers": {
      "Authorization": "Bearer t"
    },
    "httpUrl": "http://127.0.0.1:4321/mcp"
  }
}})"},
        {"comments around the member",
         "{\n  // my theme\n  \"theme\": \"dark\", /* inline */\n  \"mcpServers\": {\n    \"mine\": { \"command\": \"x\" } // mine\n  },\n  \"tail\": 1 // last\n}\n",
         "{\n  // my theme\n  \"theme\": \"dark\", /* inline */\n  \"mcpServers\": " + value + ",\n  \"tail\": 1 // last\n}\n"},
        {"no servers yet, a comment after the last member",
         "{\n  \"theme\": \"dark\" // mine\n  // end of my settings\n}\n",
         "{\n  \"theme\": \"dark\", // mine\n  // end of my settings\n  \"mcpServers\": " + value + "\n}\n"},
        {"an empty object", "{}", "{\n  \"mcpServers\": " + value + "\n}"},
        {"one line", R"({"theme":"dark"})", "{\"theme\":\"dark\",\n  \"mcpServers\": " + value + "\n}"},
        {"no file", "", R"({
  "mcpServers": {
    "qir-gateway": {
      "headers": {
        "Authorization": "Bearer t"
      },
      "httpUrl": "http://127.0.0.1:4321/mcp"
    }
  }
})"},
        {"strings that look like comments and braces", "{\"a\": \"// not a comment }\", \"b\": [1, {\"c\": \"/*\"}]}",
         "{\"a\": \"// not a comment }\", \"b\": [1, {\"c\": \"/*\"}],\n  \"mcpServers\": " + value + "\n}"},
    };
    for (const Case& c : cases) {
        auto merged = merge_gemini_settings(c.text, servers);
        ASSERT_TRUE(merged) << c.what << ": " << merged.error();
        EXPECT_EQ(*merged, c.expected) << c.what;
    }
    auto crlf = merge_gemini_settings("{\r\n  \"theme\": \"dark\"\r\n}\r\n", json::object());
    ASSERT_TRUE(crlf);
    EXPECT_EQ(*crlf, "{\r\n  \"theme\": \"dark\",\r\n  \"mcpServers\": {}\r\n}\r\n");
}

TEST(GeminiSettings, WhatCannotBeMergedIsRefused) {
    struct Case {
        const char* text;
        const char* refusal;
    };
    const Case cases[] = {
        {"[1, 2]", "it holds a JSON array, not an object"},
        {"\"text\"", "it holds a JSON string, not an object"},
        {"{\n  \"theme\": \"dark\",,\n}", "it is not valid JSON (line 2, column 19)"},
        {"{\"theme\": \"dark\",}", "it is not valid JSON (line 1, column 18)"},
        {"// only a comment\n", "it is not valid JSON (line 2, column 1)"},
        {"{\"mcpServers\": {}, \"mcpServers\": {}}", "it lists \"mcpServers\" more than once"},
    };
    for (const Case& c : cases) EXPECT_EQ(error_of(merge_gemini_settings(c.text, json::object())), c.refusal) << c.text;
}

TEST_F(GatewayFiles, TheGeminiFileGetsTheGatewayAndKeepsTheRest) {
    fs::path home = dir.path() / "home";
    fs::path file = home / ".gemini" / "settings.json";
    test::write_file(file, "{\n  // keep me\n  \"theme\": \"dark\",\n  \"mcpServers\": {\"mine\": {\"command\": \"x\"}}\n}\n");
    ::chmod(file.c_str(), 0644);
    {
        test::LogCapture log;
        ASSERT_TRUE(write_gemini_gateway_entry(app, home));
        EXPECT_NE(log.text().find("[mcp] gateway unavailable — exposing NO MCP servers to the Gemini CLI"), std::string::npos);
    }
    EXPECT_EQ(test::read_file(file), "{\n  // keep me\n  \"theme\": \"dark\",\n  \"mcpServers\": {}\n}\n") << "no gateway: no servers at all";

    run_gateway();
    fs::create_hard_link(file, dir.path() / "old-link");
    ASSERT_TRUE(write_gemini_gateway_entry(app, home));
    EXPECT_EQ(json::parse(test::read_file(dir.path() / "old-link"), nullptr, true, true)["mcpServers"], json::object())
        << "written as a new file, never in place";
    std::string text = test::read_file(file);
    EXPECT_NE(text.find("// keep me"), std::string::npos);
    json written = json::parse(text, nullptr, true, true);
    EXPECT_EQ(written["theme"], "dark");
    EXPECT_EQ(written["mcpServers"],
              json({{"qir-gateway", {{"httpUrl", "http://127.0.0.1:4321/mcp"}, {"headers", {{"Authorization", "Bearer tok-123"}}}}}}));
    EXPECT_EQ(text.find("tok-123/"), std::string::npos) << "the token is never part of an address";
    EXPECT_EQ(mode_of(file), 0600u);
}

TEST_F(GatewayFiles, AGeminiFileThatCannotBeMergedIsLeftAlone) {
    run_gateway();
    fs::path home = dir.path() / "home";
    fs::path file = home / ".gemini" / "settings.json";
    test::write_file(file, "[\"not\", \"settings\"]\n");
    ::chmod(file.c_str(), 0644);
    auto result = write_gemini_gateway_entry(app, home);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), file.string() +
                                  " was left unchanged: it holds a JSON array, not an object. Fix the file or move it away so that QIR can "
                                  "add its approval gateway, then try again.");
    EXPECT_EQ(test::read_file(file), "[\"not\", \"settings\"]\n");
    EXPECT_EQ(mode_of(file), 0644u);
    EXPECT_FALSE(write_gemini_gateway_entry(app, ""));
}

TEST_F(GatewayFiles, ALinkedGeminiFileIsUpdatedAtItsTarget) {
    fs::path home = dir.path() / "home";
    fs::path target = dir.path() / "dotfiles" / "gemini.json";
    test::write_file(target, "{\"theme\": \"dark\"}");
    fs::create_directories(home / ".gemini");
    fs::create_symlink(target, home / ".gemini" / "settings.json");
    ASSERT_TRUE(write_gemini_gateway_entry(app, home));
    EXPECT_TRUE(fs::is_symlink(home / ".gemini" / "settings.json"));
    EXPECT_EQ(json::parse(test::read_file(target))["mcpServers"], json::object());
}

}  // namespace
}  // namespace qir::gateway_files
