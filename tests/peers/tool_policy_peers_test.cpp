// The approval policy against real annotations and real readers: server-everything's tool
// annotations as the official MCP SDK reads them, and QIR's Codex block as Python's tomllib
// and the Codex CLI itself read it.
#include "tools/tool_policy.hpp"

#include "engines/cli/gateway_files.hpp"
#include "mcp/mcp.hpp"
#include "shell/app.hpp"
#include "support/build_paths.hpp"
#include "support/mcp_peers.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qir::tool_policy {
namespace {

// The failure text, or "(succeeded)".
template <class T>
std::string error_of(const Result<T>& result) {
    return result ? std::string("(succeeded)") : result.error();
}

using nlohmann::json;
namespace fs = std::filesystem;

mcp::Hint hint_of(const json& annotations, const char* key) {
    if (!annotations.is_object() || !annotations.contains(key) || !annotations[key].is_boolean()) return mcp::Hint::Unknown;
    return annotations[key].get<bool>() ? mcp::Hint::True : mcp::Hint::False;
}

class EverythingAnnotations : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(test::everything_server())) GTEST_SKIP() << "tests/peers/mcp is not installed (scripts/setup.sh)";
    }
    test::TempDir dir;
    shell::App app{shell::Paths{dir.path() / "data", dir.path() / "logs"}};
};

// Each tool of server-everything with the decision the rules give for a server that is not
// one of the application's own: only a tool announced read-only, not destructive, with no
// approval verb among the words of its name runs unasked.
TEST_F(EverythingAnnotations, TheSdksAnnotationsDecideApprovalAsTheRulesSay) {
    test::ProgramRun sdk = test::run_program({"node", test::mcp_peer("list-annotations.mjs").string()});
    ASSERT_EQ(sdk.status, 0) << sdk.errors;
    json listed = json::parse(sdk.output);

    const std::map<std::string, bool> expected{
        {"echo", false},
        {"get-annotated-message", false},
        {"get-env", false},
        {"get-resource-links", false},
        {"get-resource-reference", false},
        {"get-structured-content", false},
        {"get-sum", false},
        {"get-tiny-image", false},
        {"gzip-file-as-resource", true},           // announced as changing something
        {"toggle-simulated-logging", true},        // changing, and "toggle" is an approval verb
        {"toggle-subscriber-updates", true},
        {"trigger-long-running-operation", true},  // read-only, yet "trigger" is an approval verb
        {"simulate-research-query", true},         // announced as changing something
    };
    std::map<std::string, bool> decided;
    for (const json& tool : listed) {
        const json& annotations = tool["annotations"];
        decided[tool["name"].get<std::string>()] =
            needs_approval(ServerKind::Other, tool["name"].get<std::string>(), hint_of(annotations, "readOnlyHint"), hint_of(annotations, "destructiveHint"));
    }
    EXPECT_EQ(decided, expected);

    // Our own client reads the same annotations from the same server, and the classification
    // of a live server decides as the table does.
    mcp::McpServerConfig config;
    config.id = config.name = "everything";
    config.transport = "stdio";
    config.command = "node";
    config.args = {test::everything_server().string(), "stdio"};
    auto server = mcp::connect_server(app, config);
    ASSERT_TRUE(server) << server.error();
    for (const json& tool : listed) {
        std::string name = tool["name"].get<std::string>();
        ASSERT_TRUE(server->annotations.contains(name)) << name;
        EXPECT_EQ(server->annotations[name].read_only_hint, hint_of(tool["annotations"], "readOnlyHint")) << name;
        EXPECT_EQ(server->annotations[name].destructive_hint, hint_of(tool["annotations"], "destructiveHint")) << name;
    }
    auto state = app.state().manage(std::make_shared<mcp::McpState>());
    (void)mcp::insert_live_server(*state, "everything", std::move(*server));  // the map was empty
    for (const auto& [name, asks] : expected) {
        ToolClassification call = classify_tool_call(app, name);
        ASSERT_TRUE(call.server) << name;
        EXPECT_EQ(call.server->server_id, "everything");
        EXPECT_EQ(call.needs_approval, asks) << name;
    }

    // A free call goes through the guarded path to the real server.
    auto echo = call_mcp_tool_for_engine(app, "echo", json{{"message", "hi"}}, "conv-1", classify_tool_call(app, "echo"), false, true);
    ASSERT_TRUE(echo) << echo.error();
    ASSERT_TRUE(echo->has_value());
    ASSERT_FALSE((*echo)->content.empty());
    EXPECT_EQ((*echo)->content.front().text.value_or(""), "Echo: hi");
    // Unapproved, a tool that needs approval is refused on the live server before it is sent.
    auto toggled = guarded_mcp_tool_call(app, "everything", "toggle-simulated-logging", json::object(), "conv-1",
                                         classify_tool_call(app, "toggle-simulated-logging").server, false, false);
    EXPECT_EQ(error_of(toggled),
              "`toggle-simulated-logging` was not run: it needs your approval, and the MCP server everything changed after it was checked.");
    test::stop_live_servers(*state);
}

// ---- the Codex block ----

json tomllib_read(const fs::path& file) {
    test::ProgramRun run = test::run_program({"/usr/bin/python3", (test::source_dir() / "tests" / "oracles" / "toml" / "read_toml.py").string(), file.string()});
    if (run.status != 0) throw std::runtime_error("tomllib refused " + file.string() + ": " + run.errors);
    return json::parse(run.output);
}

json without_qir_servers(json data) {
    if (data.contains("mcp_servers")) {
        for (auto it = data["mcp_servers"].begin(); it != data["mcp_servers"].end();)
            it = it.key().starts_with("qir_") ? data["mcp_servers"].erase(it) : std::next(it);
        if (data["mcp_servers"].empty()) data.erase("mcp_servers");
    }
    return data;
}

const std::string GATEWAY_URL = "http://127.0.0.1:4321/mcp";

// Configuration files as users keep them, each rewritten with QIR's block.
std::vector<std::pair<std::string, std::string>> codex_files() {
    const std::string begin = std::string(gateway_files::CODEX_BLOCK_BEGIN), end = std::string(gateway_files::CODEX_BLOCK_END);
    return {
        {"an empty file", ""},
        {"settings and a server of the user's",
         "model = \"o3\"\napproval_policy = \"on-request\"\n# my servers\n[mcp_servers.github]\ncommand = \"gh-mcp\"\nargs = [\"--read-only\"]\n"},
        {"an old block with an older gateway", "model = \"o3\"\n\n" + begin + "\n[mcp_servers.qir_gateway]\nurl = \"http://127.0.0.1:1/mcp\"\n" + end + "\n"},
        {"CRLF lines and a date", "model = \"o3\"\r\nupdated = 2024-05-01T10:00:00Z\r\n[tui]\r\nnotifications = true\r\n"},
        {"nested user tables after the block", begin + "\n" + end + "\n[profiles.fast]\nmodel = \"o4-mini\"\n[profiles.fast.features]\nweb = false\n"},
    };
}

TEST(CodexBlockReaders, PythonsTomllibReadsTheGatewayAndEveryUserSettingUnchanged) {
    test::TempDir dir;
    for (const auto& [what, text] : codex_files()) {
        SCOPED_TRACE(what);
        auto written = gateway_files::write_codex_gateway_block(text, {gateway_files::codex_gateway_entry(GATEWAY_URL)}, {});
        ASSERT_TRUE(written) << written.error();
        test::write_file(dir / "before.toml", text);
        test::write_file(dir / "after.toml", *written);
        json before = tomllib_read(dir / "before.toml");
        json after = tomllib_read(dir / "after.toml");
        EXPECT_EQ(after["mcp_servers"]["qir_gateway"],
                  json({{"url", GATEWAY_URL}, {"bearer_token_env_var", "QIR_GATEWAY_TOKEN"}, {"tool_timeout_sec", 180},
                        {"tools", {{"qir_run_tool", {{"approval_mode", "approve"}}}}}}));
        EXPECT_EQ(without_qir_servers(after), without_qir_servers(before));
        // Written again, the text stays as it is.
        EXPECT_EQ(gateway_files::write_codex_gateway_block(*written, {gateway_files::codex_gateway_entry(GATEWAY_URL)}, {}).value_or(""), *written);
    }
}

TEST(CodexBlockReaders, TheCodexCliListsTheGatewayBesideTheUsersServers) {
    fs::path codex = test::source_dir() / "tests" / "peers" / "codex" / "node_modules" / "@openai" / "codex" / "bin" / "codex.js";
    if (!fs::exists(codex)) GTEST_SKIP() << "tests/peers/codex is not installed (scripts/setup.sh)";
    test::TempDir home;
    std::string user = "model = \"o3\"\n[mcp_servers.github]\ncommand = \"gh-mcp\"\n";
    auto written = gateway_files::write_codex_gateway_block(user, {gateway_files::codex_gateway_entry(GATEWAY_URL)}, {});
    ASSERT_TRUE(written) << written.error();
    test::write_file(home / "config.toml", *written);

    // Listing reads the configuration only; without a network of its own it shows it needs none.
    std::vector<std::string> command{"node", codex.string(), "mcp", "list", "--json"};
    if (test::run_program({"unshare", "-n", "true"}).status == 0) command.insert(command.begin(), {"unshare", "-n"});
    test::ProgramRun run = test::run_program(command, {{"CODEX_HOME", home.path().string()}, {"HOME", home.path().string()}});
    ASSERT_EQ(run.status, 0) << run.errors;
    json servers = json::parse(run.output);
    std::map<std::string, json> by_name;
    for (const json& server : servers) by_name[server["name"].get<std::string>()] = server;
    ASSERT_TRUE(by_name.contains("qir_gateway")) << run.output;
    const json& gateway = by_name["qir_gateway"];
    EXPECT_EQ(gateway["enabled"], true);
    EXPECT_EQ(gateway["transport"]["type"], "streamable_http");
    EXPECT_EQ(gateway["transport"]["url"], GATEWAY_URL);
    EXPECT_EQ(gateway["transport"]["bearer_token_env_var"], "QIR_GATEWAY_TOKEN");
    EXPECT_EQ(gateway["tool_timeout_sec"], 180.0);
    ASSERT_TRUE(by_name.contains("github"));
    EXPECT_EQ(by_name["github"]["transport"]["command"], "gh-mcp");
}

}  // namespace
}  // namespace qir::tool_policy
