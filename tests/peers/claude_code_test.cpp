// The real Claude Code (tests/peers/codex, installed by scripts/setup.sh), offline and signed
// out in a private HOME: the argument lists QIR builds start it and its start report passes the
// policy; its failure is a failure; an unknown session gets one fresh retry. And the running
// program through its command bridge: the tools' status, argument refusals, a chat turn on a
// stand-in stopped by stop_chat_turn with its whole process group, and calls through the
// program's own gateway that the owner refuses with reject_action or approves with approve_action.
#include "engines/cli/cli_llm_claude.hpp"

#include "engines/cli/cli_llm.hpp"
#include "engines/cli/mcp_host.hpp"
#include "engines/cli/mcp_host_listener.hpp"
#include "mcp/mcp.hpp"
#include "tools/approval_gate.hpp"
#include "engines/tool_calls/denials.hpp"
#include "shell/app.hpp"
#include "support/app_process.hpp"
#include "support/build_paths.hpp"
#include "support/env_override.hpp"
#include "support/event_stream.hpp"
#include "support/fake_claude.hpp"
#include "support/fake_llm_server.hpp"
#include "support/fake_platform.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <future>
#include <mutex>

namespace qir::cli_llm {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

fs::path real_claude() { return test::source_dir() / "tests" / "peers" / "codex" / "node_modules" / ".bin" / "claude"; }

const std::string NOT_LOGGED_IN = "Not logged in · Please run /login";

class RealClaude : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(real_claude())) GTEST_SKIP() << "tests/peers/codex is not installed (scripts/setup.sh)";
        fs::create_directories(home.parent_path());
        app.events().listen([this](const shell::Event& e) {
            std::lock_guard guard(lock);
            names.push_back(e.name);
        });
    }
    void TearDown() override { clear_cli_sessions("real-1"); }
    // `claude` in the private HOME: a wrapper that records each launch's arguments, then runs
    // the real tool; with `seed` its first launch instead answers as a signed-in tool would,
    // so that a session is remembered.
    void install(bool seed) {
        std::string body = "n=$(ls '" + records.string() + "' | wc -l)\n";
        body += "printf '%s\\n' \"$@\" > '" + records.string() + "'/launch-$n\n";
        if (seed) {
            json init = test::claude_init(), result = test::claude_result("seeded");
            init["session_id"] = result["session_id"] = "0f8e7d6c-1111-2222-3333-444455556666";
            body += "if [ \"$n\" = 0 ]; then cat >/dev/null; printf '%s\\n' '" + init.dump() + "' '" + result.dump() + "'; exit 0; fi\n";
        }
        body += "exec '" + real_claude().string() + "' \"$@\"\n";
        test::write_script(home / ".local" / "bin" / "claude", body);
    }
    std::vector<std::string> launch_args(int n) {
        std::vector<std::string> args;
        std::istringstream lines(test::read_file(records / ("launch-" + std::to_string(n))));
        for (std::string line; std::getline(lines, line);) args.push_back(line);
        return args;
    }
    bool saw(const std::string& name) {
        std::lock_guard guard(lock);
        return std::ranges::find(names, name) != names.end();
    }
    ClaudeRunInputs inputs(bool writable = false) {
        return ClaudeRunInputs{.system_prompt = "You are QIR.", .prompt = "Say hi.", .conversation_key = "real-1", .model = "sonnet",
                               .effort = "high", .extra_folders = {}, .pipeline_folder = std::nullopt, .writable = writable, .stop = {}};
    }

    test::TempDir dir;
    fs::path home = dir.path() / "home";
    fs::path records = dir.folder("records");
    test::EnvOverride home_env{"HOME", home.string()};
    test::EnvOverride runtime_env{"XDG_RUNTIME_DIR", std::nullopt};
    shell::App app{shell::Paths{dir.path() / "data", dir.path() / "logs"}};
    std::mutex lock;  // guards names
    std::vector<std::string> names;
};

TEST_F(RealClaude, ItStartsWithQirsArgumentsAndItsSignedOutFailureIsAFailure) {
    install(false);
    // The gateway's configuration is handed over even though nothing listens at its port.
    app.state().manage(std::make_shared<mcp_host::GatewayInfo>(mcp_host::GatewayInfo{std::string(64, 'a'), 9}));
    for (bool writable : {false, true}) {
        auto run = run_claude_cli(app, inputs(writable));
        ASSERT_FALSE(run) << writable;
        // A policy stop would name the tools; the tool's own failure means its start passed.
        EXPECT_EQ(run.error(), fmt::format(fmt::runtime(NO_ANSWER), NOT_LOGGED_IN)) << writable;
        EXPECT_FALSE(saw("chat-stream-done"));
        EXPECT_FALSE(saw("chat-stream")) << "the tool's sign-in note is no answer";
        EXPECT_EQ(claude_session_for("real-1"), std::nullopt);
    }
    std::vector<std::string> args = launch_args(0);
    EXPECT_EQ(std::ranges::count(args, "--mcp-config"), 1);
    EXPECT_EQ(std::ranges::count(args, "--system-prompt-file"), 1);
}

TEST_F(RealClaude, AnUnknownSessionGetsExactlyOneFreshRetry) {
    install(true);
    ASSERT_EQ(run_claude_cli(app, inputs()), std::string("seeded"));
    ASSERT_EQ(claude_session_for("real-1"), "0f8e7d6c-1111-2222-3333-444455556666");

    auto run = run_claude_cli(app, inputs());
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error(), fmt::format(fmt::runtime(NO_ANSWER), NOT_LOGGED_IN)) << "the fresh retry's own outcome";
    ASSERT_TRUE(fs::exists(records / "launch-2"));
    EXPECT_FALSE(fs::exists(records / "launch-3")) << "one retry only";
    std::vector<std::string> resumed = launch_args(1), retry = launch_args(2);
    EXPECT_EQ(std::ranges::count(resumed, "--resume"), 1);
    EXPECT_EQ(std::ranges::count(resumed, "--system-prompt-file"), 0);
    EXPECT_EQ(std::ranges::count(retry, "--resume"), 0);
    EXPECT_EQ(std::ranges::count(retry, "--system-prompt-file"), 1);
    EXPECT_EQ(claude_session_for("real-1"), std::nullopt);
}

// Signed in with an API key against a loopback stand-in of the model API: a whole turn, with a
// call of the program's own gateway in the middle, answers as streamed events and a reply.
TEST_F(RealClaude, ATurnAnswersThroughTheGatewayAndTheModelApiOnLoopback) {
    install(false);
    app.state().manage(std::make_shared<approval_gate::ApprovalQueueState>());
    app.state().manage(std::make_shared<mcp::McpState>());
    ASSERT_TRUE(mcp_host::start_gateway(app));
    test::FakeLlmServer model_api;
    model_api.push_for("/v1/messages", {.chunks = test::anthropic_tool_stream("", {{"toolu_1", "mcp__qir-gateway__qir_find_tools", {"{\"query\":", "\"files\"}"}}})});
    model_api.push_for("/v1/messages", {.chunks = test::anthropic_text_stream({"Found the ", "file tools."}, 30, 5)});
    test::EnvOverride key{"ANTHROPIC_API_KEY", "sk-ant-test-key"};
    test::EnvOverride base{"ANTHROPIC_BASE_URL", model_api.url("")};

    auto reply = run_claude_cli(app, inputs());
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(*reply, "Found the file tools.");
    EXPECT_TRUE(saw("chat-stream-done"));
    std::vector<test::RecordedRequest> turns;
    for (const test::RecordedRequest& request : model_api.requests())
        if (request.path == "/v1/messages") turns.push_back(request);
    ASSERT_EQ(turns.size(), 2u);
    EXPECT_EQ(turns[0].header("x-api-key"), "sk-ant-test-key");
    const json first = turns[0].json(), second = turns[1].json();
    EXPECT_NE(first.dump().find("You are QIR."), std::string::npos) << "the system prompt from its private file";
    const json& result = second["messages"].back()["content"][0];
    EXPECT_EQ(result["type"], "tool_result") << result.dump();
    EXPECT_EQ(result["tool_use_id"], "toolu_1");
    EXPECT_NE(result.value("is_error", false), true) << result.dump() << " (the call went through the gateway)";
}

// The running program, with PATH holding only the real tool.
TEST(ClaudeBridge, StatusesAndArgumentRefusalsThroughTheBridge) {
    if (!fs::exists(real_claude())) GTEST_SKIP() << "tests/peers/codex is not installed (scripts/setup.sh)";
    test::TempDir home;
    fs::path only = home.folder("only-claude");
    fs::create_symlink(real_claude(), only / "claude");
    test::AppProcess app(home.path(), {}, {}, test::Launch{.env = {"PATH=" + only.string()}});
    ASSERT_TRUE(app.wait_ready()) << app.output();

    auto all = app.invoke("cli_status_all");
    ASSERT_EQ(all.status, 200) << all.body;
    json list = all.json();
    ASSERT_EQ(list.size(), 4u);
    std::vector<std::string> ids;
    for (const json& status : list) ids.push_back(status["id"]);
    EXPECT_EQ(ids, (std::vector<std::string>{"claude", "gemini", "codex", "copilot"}));
    EXPECT_EQ(list[0]["installed"], true);
    EXPECT_EQ(list[0]["path"], (only / "claude").string());
    EXPECT_EQ(list[0]["version"], "2.1.351 (Claude Code)");
    for (int i = 1; i < 4; ++i) {
        EXPECT_EQ(list[i]["installed"], false) << ids[i];
        EXPECT_TRUE(list[i]["path"].is_null()) << ids[i];
        EXPECT_TRUE(list[i]["version"].is_null()) << ids[i];
    }
    // The fields in their order, as the interface reads them.
    EXPECT_TRUE(all.body.starts_with("[{\"id\":\"claude\",\"display\":\"Claude Code\",\"bin\":\"claude\",\"installed\":true,")) << all.body;

    auto unknown = app.invoke("cli_status", json{{"id", "Claude"}}.dump());
    EXPECT_NE(unknown.status, 200);
    EXPECT_NE(unknown.body.find("unknown CLI: Claude"), std::string::npos) << unknown.body;
    auto engines = app.invoke("available_cli_engines");
    EXPECT_EQ(engines.json(), json::array({"claude"}));
    auto cleared = app.invoke("clear_cli_session", "{}");
    EXPECT_NE(cleared.status, 200);
    EXPECT_NE(cleared.body.find("invalid args `conversationId` for command `clear_cli_session`"), std::string::npos) << cleared.body;
    EXPECT_EQ(app.invoke("clear_cli_session", json{{"conversationId", "c1"}}.dump()).json(), nullptr);
}

TEST(ClaudeBridge, AChatTurnStoppedThroughTheBridgeLeavesNoProcess) {
    test::TempDir home;
    test::TempDir records;
    fs::path script = records.path() / "script.json";
    json hold = json::array({json::array({json{{"emit", test::claude_init()}}, json{{"emit", test::claude_text("Looking…")}},
                                          json{{"grandchild", true}}, json{{"hold", true}}})});
    test::write_file(script, hold.dump());
    fs::path record_dir = records.folder("launches");
    test::install_fake_claude(home.path() / ".local" / "bin" / "claude");
    test::AppProcess app(home.path(), {}, {},
                         test::Launch{.env = {"FAKE_CLAUDE_SCRIPT=" + script.string(), "FAKE_CLAUDE_RECORD=" + record_dir.string()}});
    ASSERT_TRUE(app.wait_ready()) << app.output();

    json turn{{"message", "hi"},          {"conversationId", "conv-stop"}, {"history", json::array()}, {"engine", "claude"},
              {"model", ""},              {"effort", "auto"},              {"siteDomain", ""},         {"siteProducts", json::array()},
              {"attachments", json::array()}, {"turnId", "turn-1"}};
    auto answer = std::async(std::launch::async, [&] { return app.invoke("chat_cli", turn.dump()); });
    fs::path first = record_dir / "launch-0.json";
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(record_dir / "launch-0.steps") && test::read_file(record_dir / "launch-0.steps") == "4"; }))
        << app.output();
    json record = json::parse(test::read_file(first));
    int group = record["pid"];
    ASSERT_FALSE(test::processes_in_group(group).empty());

    auto stopped = app.invoke("stop_chat_turn", json{{"conversationId", "conv-stop"}, {"turnId", "turn-1"}}.dump());
    ASSERT_EQ(stopped.status, 200) << stopped.body;
    EXPECT_EQ(stopped.json()["cli"], true);
    EXPECT_EQ(stopped.json()["endedRun"], true);
    auto ended = answer.get();
    EXPECT_NE(ended.status, 200) << "a stopped turn answers no reply";
    EXPECT_TRUE(test::wait_until([&] { return test::processes_in_group(group).empty(); }));
    EXPECT_FALSE(test::process_alive(record["grandchild"]));

    // An engine id the application does not know never names a program to run.
    json other = turn;
    other["engine"] = "cursor";
    other["turnId"] = "turn-2";
    auto unknown = app.invoke("chat_cli", other.dump());
    EXPECT_NE(unknown.status, 200);
    EXPECT_NE(unknown.body.find("Unknown command-line engine 'cursor'."), std::string::npos) << unknown.body;
}

// A chat turn on the stand-in that posts through the running program's own gateway with the
// MCP SDK: the owner decides the call through the bridge.
class GatewayPost : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(sdk / "node_modules" / "@modelcontextprotocol")) GTEST_SKIP() << "tests/peers/mcp is not installed (scripts/setup.sh)";
    }
    void TearDown() override {
        if (!app) return;
        app->terminate();
        app->wait_exit();
    }
    // Starts the program; the stand-in says it posts, makes the call and then goes on with `after`.
    void start(const json& after, std::vector<std::string> args = {}) {
        json steps = json::array({json{{"emit", test::claude_init("dontAsk", {"Read", "mcp__qir-gateway__torvan_write"})}},
                                  json{{"emit", test::claude_text("Posting it.")}}, json{{"gateway_call", call}}});
        for (const json& step : after) steps.push_back(step);
        test::write_file(script, json::array({steps}).dump());
        test::install_fake_claude(home.path() / ".local" / "bin" / "claude");
        app = std::make_unique<test::AppProcess>(home.path(), std::move(args), std::string{},
                                                 test::Launch{.env = {"FAKE_CLAUDE_SCRIPT=" + script.string(),
                                                                      "FAKE_CLAUDE_RECORD=" + record_dir.string(), "FAKE_CLAUDE_SDK_DIR=" + sdk.string()}});
        ASSERT_TRUE(app->wait_ready()) << app->output();
        events = std::make_unique<test::EventStream>(app->port(), app->key());
    }
    std::future<test::HttpAnswer> send_turn(const std::string& conversation) {
        json turn{{"message", "post hi"},     {"conversationId", conversation}, {"history", json::array()}, {"engine", "claude"},
                  {"model", ""},              {"effort", "auto"},               {"siteDomain", ""},         {"siteProducts", json::array()},
                  {"attachments", json::array()}, {"turnId", "turn-1"}};
        return std::async(std::launch::async, [this, turn] { return app->invoke("chat_cli", turn.dump()); });
    }
    const fs::path sdk = test::source_dir() / "tests" / "peers" / "mcp";
    const json call{{"name", "torvan_write"}, {"arguments", {{"method", "POST"}, {"path", "/api/social/posts/"}, {"body", {{"content", "hi"}}}}}};
    test::TempDir home;
    test::TempDir records;
    const fs::path script = records.path() / "script.json";
    const fs::path record_dir = records.folder("launches");
    std::unique_ptr<test::AppProcess> app;
    std::unique_ptr<test::EventStream> events;
};

// The refusal reaches the run in its stream: the run ends with its whole group, the note and
// "chat-stream-done", the tool never runs, and the request is gone.
TEST_F(GatewayPost, ACallTheOwnerRefusesThroughTheBridgeEndsTheRun) {
    start(json::array({json{{"grandchild", true}}, json{{"hold", true}}}));
    auto answer = send_turn("conv-refuse");
    auto requested = events->wait_for("approval-requested");
    ASSERT_EQ(requested.size(), 1u) << app->output();
    EXPECT_EQ(requested[0]["tool_name"], "torvan_write");
    EXPECT_EQ(requested[0]["input"], call["arguments"]);
    json record = json::parse(test::read_file(record_dir / "launch-0.json"));
    const int group = record["pid"];

    auto rejected = app->invoke("reject_action", json{{"actionId", requested[0]["id"]}}.dump());
    ASSERT_EQ(rejected.status, 200) << rejected.body;
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    auto reply = answer.get();
    ASSERT_EQ(reply.status, 200) << reply.body;
    const denials::DeniedTool denied{"torvan_write", 0};
    EXPECT_EQ(reply.json(), "Posting it." + denial_reply_suffix(denied, "Posting it.")) << reply.body;
    auto done = events->wait_for("chat-stream-done");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0]["conversation_id"], "conv-refuse");
    EXPECT_EQ(done[0]["full_content"], reply.json());
    EXPECT_TRUE(test::wait_until([&] { return test::processes_in_group(group).empty(); }));
    EXPECT_FALSE(test::process_alive(record["grandchild"]));

    // Nothing ran and nothing waits: the request can be neither approved nor refused again.
    EXPECT_TRUE(events->named("approval-executed").empty());
    auto late = app->invoke("approve_action", json{{"actionId", requested[0]["id"]}}.dump());
    EXPECT_NE(late.status, 200) << late.body;
}

// Approved while signed in to the fake platform: the tool runs once, as the signed-in user,
// its result reaches the stand-in through the gateway, and the turn goes on to its answer.
TEST_F(GatewayPost, ACallTheOwnerApprovesThroughTheBridgeRunsAndTheTurnGoesOn) {
    test::FakePlatform platform;
    platform.reply("POST", "/api/social/posts/", test::PlatformReply::json(201, {{"id", 7}}));
    const auto [access, refresh] = platform.issue_tokens();
    // The platform's address is in place before the start, as after an owner-approved change;
    // the tokens are in the file vault.
    const fs::path data = home.path() / "data" / "com.torvan.qirdesktop";
    fs::create_directories(data);
    test::write_file(data / "settings.json", json{{"api_base_url", platform.base_url()}}.dump());
    test::write_file(data / "vault.json", json{{"auth.access_token", access}, {"auth.refresh_token", refresh}}.dump());
    fs::permissions(data / "vault.json", fs::perms::owner_read | fs::perms::owner_write);
    // The stand-in says more only once its call has answered.
    start(json::array({json{{"emit", test::claude_text("Posted it.")}}, json{{"emit", test::claude_result("Posting it.\n\nPosted it.")}}}),
          {"--password-store=basic"});

    auto answer = send_turn("conv-approve");
    auto requested = events->wait_for("approval-requested");
    ASSERT_EQ(requested.size(), 1u) << app->output();
    EXPECT_EQ(requested[0]["tool_name"], "torvan_write");
    EXPECT_EQ(platform.count("POST", "/api/social/posts/"), 0u) << "nothing is sent before the owner decides";

    auto approved = app->invoke("approve_action", json{{"actionId", requested[0]["id"]}}.dump());
    ASSERT_EQ(approved.status, 200) << approved.body;
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    auto reply = answer.get();
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.json(), "Posting it.\n\nPosted it.") << app->output();
    auto posted = platform.requests_to("POST", "/api/social/posts/");
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].json(), (json{{"content", "hi"}}));
    EXPECT_EQ(posted[0].bearer(), access);

    // Decided once: the request can be neither approved nor refused again.
    auto late = app->invoke("reject_action", json{{"actionId", requested[0]["id"]}}.dump());
    EXPECT_NE(late.status, 200) << late.body;
}

}  // namespace
}  // namespace qir::cli_llm
