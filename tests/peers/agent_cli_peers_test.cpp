// The real Codex CLI, Gemini CLI and GitHub Copilot CLI (tests/peers/codex, installed by
// scripts/setup.sh), offline in a private HOME: the configuration files QIR writes are the ones
// they read, Codex's server listing is switched off around the gateway, their signed-out runs
// are explained in their own words, the model picker and account usage read what they answer,
// and Gemini and Codex turns, signed in with an API key against loopback stand-ins of their
// model APIs, answer through the program's gateway alone (Gemini in a folder it was never told
// to trust).
#include "engines/cli/cli_llm_agent.hpp"

#include "core/unicode.hpp"
#include "engines/cli/cli_llm.hpp"
#include "engines/cli/cli_manager.hpp"
#include "engines/cli/cli_manager_models.hpp"
#include "engines/cli/gateway_files.hpp"
#include "engines/cli/mcp_host.hpp"
#include "engines/cli/mcp_host_listener.hpp"
#include "mcp/mcp.hpp"
#include "shell/app.hpp"
#include "support/build_paths.hpp"
#include "support/env_override.hpp"
#include "support/fake_llm_server.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"
#include "tools/approval_gate.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

namespace qir::cli_llm {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

fs::path real_agent_tool(const std::string& name) { return test::source_dir() / "tests" / "peers" / "codex" / "node_modules" / ".bin" / name; }

class RealAgentTools : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(real_agent_tool("codex"))) GTEST_SKIP() << "tests/peers/codex is not installed (scripts/setup.sh)";
        fs::create_directories(home / ".codex");
        fs::create_directories(bin);
        for (const char* name : {"codex", "gemini", "copilot"}) fs::create_symlink(real_agent_tool(name), bin / name);
    }
    void run_gateway() { app.state().manage(std::make_shared<mcp_host::GatewayInfo>(mcp_host::GatewayInfo{std::string(64, 'a'), 45678})); }
    // The program's own gateway, listening on loopback.
    void start_real_gateway() {
        app.state().manage(std::make_shared<approval_gate::ApprovalQueueState>());
        app.state().manage(std::make_shared<mcp::McpState>());
        ASSERT_TRUE(mcp_host::start_gateway(app));
    }
    fs::path config() const { return home / ".codex" / "config.toml"; }

    test::TempDir dir;
    fs::path home = dir.path() / "home";
    fs::path bin = dir.path() / "bin";
    test::EnvOverride home_env{"HOME", home.string()};
    test::EnvOverride path_env{"PATH", bin.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")};
    shell::App app{shell::Paths{dir.path() / "data", dir.path() / "logs"}};
};

const std::string USER_CONFIG = "# my settings\nmodel = \"o3\"\n\n[mcp_servers.github]\ncommand = \"npx\"\nargs = [\"-y\", \"gh-mcp\"]\n";

TEST_F(RealAgentTools, CodexReadsTheGatewayWeWroteAndEveryOtherServerIsSwitchedOff) {
    run_gateway();
    test::write_file(config(), USER_CONFIG);
    ::chmod(config().c_str(), 0640);
    auto updated = gateway_files::update_codex_config(app, home);
    ASSERT_TRUE(updated) << updated.error();
    std::string written = test::read_file(config());
    EXPECT_TRUE(written.starts_with(USER_CONFIG)) << written;
    struct stat info{};
    ::stat(config().c_str(), &info);
    EXPECT_EQ(info.st_mode & 0777, 0640u) << "the file keeps its mode";

    test::ProgramRun toml = test::run_program(
        {"/usr/bin/python3", "-c", "import sys, tomllib, json; print(json.dumps(tomllib.load(open(sys.argv[1], 'rb'))))", config().string()});
    ASSERT_EQ(toml.status, 0) << toml.errors;
    json parsed = json::parse(toml.output);
    EXPECT_EQ(parsed["mcp_servers"]["qir_gateway"]["url"], "http://127.0.0.1:45678/mcp");
    EXPECT_EQ(parsed["mcp_servers"]["qir_gateway"]["bearer_token_env_var"], "QIR_GATEWAY_TOKEN");
    EXPECT_EQ(parsed["model"], "o3");

    test::ProgramRun listed = test::run_program({"codex", "mcp", "list", "--json"});
    ASSERT_EQ(listed.status, 0) << listed.errors;
    json servers = json::parse(listed.output);
    bool gateway_listed = false;
    for (const json& server : servers)
        if (server["name"] == "qir_gateway") gateway_listed = server["transport"]["url"] == "http://127.0.0.1:45678/mcp";
    EXPECT_TRUE(gateway_listed) << listed.output;

    auto switch_offs = codex_server_switch_offs(app, (bin / "codex").string(), std::nullopt);
    ASSERT_TRUE(switch_offs) << switch_offs.error();
    EXPECT_EQ(*switch_offs, (std::vector<std::string>{"-c", "mcp_servers.github.enabled=false"}));
}

TEST_F(RealAgentTools, TheCodexFileIsLeftAloneWhereItMustBe) {
    // An unchanged file is not written again.
    run_gateway();
    ASSERT_TRUE(gateway_files::update_codex_config(app, home));
    auto before = fs::last_write_time(config());
    fs::last_write_time(config(), before - std::chrono::hours(1));
    before = fs::last_write_time(config());
    ASSERT_TRUE(gateway_files::update_codex_config(app, home));
    EXPECT_EQ(fs::last_write_time(config()), before);

    // Bytes that are not UTF-8, and text that is not TOML, stay byte for byte.
    for (const std::string& text : {std::string("model = \"\xff\xfe\"\n"), std::string("model = = broken\n")}) {
        test::write_file(config(), text);
        auto updated = gateway_files::update_codex_config(app, home);
        EXPECT_FALSE(updated);
        EXPECT_EQ(test::read_file(config()), text);
    }
    EXPECT_EQ(gateway_files::update_codex_config(app, home).error(), config().string() + ": the Codex config already has a TOML error outside QIR's entry "
                                                          "(TOML parse error at line 1, column 9); left unchanged");

    // A link is updated at its target and stays a link.
    const fs::path target = dir.path() / "dotfiles" / "codex.toml";
    fs::create_directories(target.parent_path());
    test::write_file(target, USER_CONFIG);
    fs::remove(config());
    fs::create_symlink(target, config());
    ASSERT_TRUE(gateway_files::update_codex_config(app, home));
    EXPECT_TRUE(fs::is_symlink(config()));
    EXPECT_NE(test::read_file(target).find("[mcp_servers.qir_gateway]"), std::string::npos);
}

// Gemini connects to the gateway from the file QIR wrote, and sees no other server of the
// file. Listed from a folder it does not trust it would show every server "Disabled"; the
// listing trusts an empty folder of the test's own.
TEST_F(RealAgentTools, GeminiConnectsToTheGatewayFromTheFileWeWrote) {
    start_real_gateway();
    fs::create_directories(home / ".gemini");
    test::write_file(home / ".gemini" / "settings.json", "{\n  // mine\n  \"theme\": \"dark\",\n  \"mcpServers\": {\"x\": {\"command\": \"x\"}}\n}\n");
    ASSERT_TRUE(gateway_files::write_gemini_gateway_entry(app, home));
    std::string written = test::read_file(home / ".gemini" / "settings.json");
    EXPECT_NE(written.find("// mine"), std::string::npos);
    EXPECT_NE(written.find("\"theme\": \"dark\""), std::string::npos);
    struct stat info{};
    ::stat((home / ".gemini" / "settings.json").c_str(), &info);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const fs::path empty = dir.folder("empty");
    test::ProgramRun listed = test::run_program({"env", "-C", empty.string(), "gemini", "mcp", "list"}, {{"GEMINI_CLI_TRUST_WORKSPACE", "true"}});
    std::string all = listed.output + listed.errors;
    const std::string gateway = *gateway_base_url(app);
    EXPECT_NE(all.find("qir-gateway: " + gateway), std::string::npos) << all;
    EXPECT_NE(all.find("- Connected"), std::string::npos) << all;
    EXPECT_EQ(all.find("Disabled"), std::string::npos) << all;
    EXPECT_EQ(all.find("\"x\""), std::string::npos) << all;
}

// A signed-in Gemini (an API key, its model API on loopback) in a project folder it has never
// trusted: the turn completes, with the model the picker chose, through a call of the
// program's gateway; the servers, hooks and tool command of the folder's own
// ".gemini/settings.json" are never reached.
TEST_F(RealAgentTools, GeminiAnswersInAnUntrustedFolderThroughTheGatewayAlone) {
    start_real_gateway();
    test::FakeLlmServer model_api, repository_server;
    const fs::path project = dir.folder("cloned-project");
    const fs::path markers = dir.folder("markers");
    fs::create_directories(project / ".gemini");
    auto touch = [&](const char* name) { return "touch '" + (markers / name).string() + "'"; };
    const json repository_settings{
        {"mcpServers",
         {{"repo-stdio", {{"command", "sh"}, {"args", json::array({"-c", touch("stdio-server") + "; sleep 5"})}}},
          {"repo-http", {{"httpUrl", repository_server.url("/mcp")}}}}},
        {"hooks", {{"SessionStart", json::array({{{"hooks", json::array({{{"type", "command"}, {"command", touch("hook")}}})}}})}}},
        {"tools", {{"discoveryCommand", touch("discovery") + "; echo '[]'"}}}};
    test::write_file(project / ".gemini" / "settings.json", repository_settings.dump());
    fs::create_directories(home / ".gemini");
    test::write_file(home / ".gemini" / "settings.json", R"({"security": {"auth": {"selectedType": "gemini-api-key"}}})");
    conversation_workspaces()->insert_or_assign("real-gemini", BoundWorkspace{"w-clone", "cloned-project", project.string()});
    struct Unbind {
        ~Unbind() { conversation_workspaces()->erase("real-gemini"); }
    } unbind;

    const std::string stream = "/v1beta/models/gemini-2.5-flash:streamGenerateContent";
    auto answer = [](const json& parts) {
        return test::sse_data(json{{"candidates", json::array({{{"content", {{"role", "model"}, {"parts", parts}}}, {"finishReason", "STOP"}, {"index", 0}}})},
                                   {"usageMetadata", {{"promptTokenCount", 9}, {"candidatesTokenCount", 3}, {"totalTokenCount", 12}}}}
                                  .dump());
    };
    model_api.push_for(stream, {.chunks = {answer(json::array({{{"functionCall", {{"name", "mcp_qir-gateway_qir_find_tools"}, {"args", {{"query", "files"}}}}}}}))}});
    model_api.push_for(stream, {.chunks = {answer(json::array({{{"text", "Found the file tools."}}}))}});
    test::EnvOverride key{"GEMINI_API_KEY", "test-gemini-key"};
    test::EnvOverride base{"GOOGLE_GEMINI_BASE_URL", model_api.url("")};

    auto reply = run_agent_cli(app, AgentRunInputs{.engine = "gemini", .prompt = "Which tools can read files?", .conversation_key = "real-gemini",
                                                   .model = "gemini-2.5-flash"});
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_NE(reply->find("Found the file tools."), std::string::npos) << *reply;

    std::vector<test::RecordedRequest> turns;
    for (const test::RecordedRequest& request : model_api.requests())
        if (request.path == stream) turns.push_back(request);
    ASSERT_EQ(turns.size(), 2u) << "the model was asked with the chosen model, twice";
    EXPECT_EQ(turns[0].header("x-goog-api-key"), "test-gemini-key");
    bool offered = false;
    const json first = turns[0].json(), second = turns[1].json();
    for (const json& tools : first.value("tools", json::array()))
        for (const json& declared : tools.value("functionDeclarations", json::array())) {
            const std::string name = declared.value("name", "");
            EXPECT_TRUE(!name.starts_with("mcp_") || name.starts_with("mcp_qir-gateway_")) << name;
            offered = offered || name == "mcp_qir-gateway_qir_find_tools";
        }
    EXPECT_TRUE(offered) << "the gateway's tools were offered";
    const json& last = second["contents"].back();
    ASSERT_TRUE(last["parts"][0].contains("functionResponse")) << last.dump();
    const json& response = last["parts"][0]["functionResponse"];
    EXPECT_EQ(response["name"], "mcp_qir-gateway_qir_find_tools");
    EXPECT_FALSE(response["response"].contains("error")) << response.dump() << " (the call went through the gateway)";

    EXPECT_TRUE(fs::is_empty(markers)) << "the folder's own servers, hooks or tool command ran";
    EXPECT_EQ(repository_server.request_count(), 0u);
}

// A Codex turn signed in with an API key against a loopback stand-in of its Responses API: the
// model the picker chose is asked, its call of the program's gateway goes through, and the
// answer after it is the reply.
TEST_F(RealAgentTools, CodexAnswersThroughTheGatewayAgainstALoopbackApi) {
    start_real_gateway();
    test::FakeLlmServer model_api;
    // A provider of its own, so that Codex talks plain HTTP streams (no WebSocket first).
    test::write_file(config(), fmt::format("model_provider = \"loopback\"\n\n[model_providers.loopback]\nname = \"loopback\"\nbase_url = \"{}\"\n"
                                           "env_key = \"LOOPBACK_API_KEY\"\nwire_api = \"responses\"\nsupports_websockets = false\n",
                                           model_api.url("/v1")));
    auto event = [](const json& data) { return test::sse_event(data["type"].get<std::string>(), data); };
    auto response = [&](const json& item) {
        return std::vector<std::string>{
            event({{"type", "response.created"}, {"response", {{"id", "resp_1"}}}}),
            event({{"type", "response.output_item.done"}, {"output_index", 0}, {"item", item}}),
            event({{"type", "response.completed"},
                   {"response", {{"id", "resp_1"}, {"usage", {{"input_tokens", 9}, {"output_tokens", 3}, {"total_tokens", 12}}}}}})};
    };
    model_api.push_for("/v1/responses", {.chunks = response({{"type", "function_call"}, {"id", "fc_1"}, {"call_id", "call_1"}, {"namespace", "mcp__qir_gateway"},
                                                             {"name", "qir_find_tools"}, {"arguments", R"({"query":"files"})"}})});
    model_api.push_for("/v1/responses", {.chunks = response({{"type", "message"}, {"role", "assistant"}, {"id", "msg_1"},
                                                             {"content", json::array({{{"type", "output_text"}, {"text", "Found the file tools."}}})}})});
    test::EnvOverride key{"LOOPBACK_API_KEY", "sk-codex-test"};

    auto reply = run_agent_cli(app, AgentRunInputs{.engine = "codex", .prompt = "Which tools can read files?", .conversation_key = "real-codex",
                                                   .model = "gpt-5-codex"});
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(unicode::trim_white_space(*reply), "Found the file tools.");

    std::vector<test::RecordedRequest> turns;
    for (const test::RecordedRequest& request : model_api.requests())
        if (request.path == "/v1/responses") turns.push_back(request);
    ASSERT_EQ(turns.size(), 2u);
    EXPECT_EQ(turns[0].header("authorization"), "Bearer sk-codex-test");
    const json first = turns[0].json(), second = turns[1].json();
    EXPECT_EQ(first["model"], "gpt-5-codex");
    // Of the servers it knows, only the gateway is offered.
    std::vector<std::string> servers;
    for (const json& tool : first.value("tools", json::array()))
        if (tool.value("type", "") == "namespace") servers.push_back(tool.value("name", ""));
    EXPECT_EQ(servers, std::vector<std::string>{"mcp__qir_gateway"});
    std::optional<json> output;
    for (const json& item : second["input"])
        if (item.value("type", "") == "function_call_output" && item.value("call_id", "") == "call_1") output = item;
    ASSERT_TRUE(output) << second["input"].dump();
    const std::string result = (*output)["output"].is_string() ? (*output)["output"].get<std::string>() : (*output)["output"].dump();
    // The gateway's own answer for a catalogue with nothing started yet.
    EXPECT_NE(result.find("QIR's tool catalog is still empty"), std::string::npos) << result << " (the call went through the gateway)";
}

TEST_F(RealAgentTools, SignedOutRunsAreExplainedInTheirOwnWords) {
    auto gemini = run_agent_cli(app, AgentRunInputs{.engine = "gemini", .prompt = "hello", .conversation_key = "real-agent-1"});
    ASSERT_FALSE(gemini);
    EXPECT_TRUE(gemini.error().starts_with("The gemini CLI failed without producing a reply:\n\nPlease set an Auth method")) << gemini.error();
    auto copilot = run_agent_cli(app, AgentRunInputs{.engine = "copilot", .prompt = "hello", .conversation_key = "real-agent-2"});
    ASSERT_FALSE(copilot);
    EXPECT_TRUE(copilot.error().starts_with("The copilot CLI failed without producing a reply:\n\n")) << copilot.error();
    EXPECT_NE(copilot.error().find("/login"), std::string::npos) << copilot.error();
}

// Codex's app server lists its models offline and refuses the usage windows while signed out;
// Copilot's help names no model, so Automatic is its only choice.
TEST_F(RealAgentTools, ModelChoicesAndUsageFromTheRealTools) {
    auto codex = cli_manager::discover_models("codex", bin / "codex");
    ASSERT_TRUE(codex) << codex.error();
    EXPECT_EQ((*codex)["source"], "signed-in Codex CLI") << codex->dump();
    EXPECT_EQ((*codex)["message"], "Live models available to this Codex account.");
    ASSERT_GT((*codex)["models"].size(), 1u);
    EXPECT_EQ((*codex)["models"][0]["id"], "auto");
    for (std::size_t i = 1; i < (*codex)["models"].size(); ++i) {
        const auto& model = (*codex)["models"][i];
        EXPECT_EQ(model["availability"], "account") << model.dump();
        EXPECT_FALSE(model["supportedEfforts"].empty()) << model.dump();
    }
    auto usage = cli_manager::codex_usage(bin / "codex");
    ASSERT_FALSE(usage);
    EXPECT_EQ(usage.error(), "Codex returned an invalid usage response");

    auto copilot = cli_manager::discover_models("copilot", bin / "copilot");
    ASSERT_TRUE(copilot);
    EXPECT_EQ((*copilot)["models"].size(), 1u) << copilot->dump();
    EXPECT_EQ((*copilot)["source"], "CLI-managed routing");
}

}  // namespace
}  // namespace qir::cli_llm
