// Hosted turns with tools against the loopback stand-in of both model APIs: a tool call whose
// input streams in pieces is approved, runs, and its fenced result goes back in the next
// request; refusals end the reply with their sentence and skip the rest of the step; a schema
// refusal never asks; the 26th request is never sent; an interrupt joins the next request.
#include "engines/hosted/cloud_llm_chat.hpp"

#include "account/auth.hpp"
#include "conversation/planner.hpp"
#include "conversation/turn_commands.hpp"
#include "core/util.hpp"
#include "engines/cli/mcp_host.hpp"
#include "engines/hosted/cost.hpp"
#include "engines/tool_calls/cloud_llm_pipeline.hpp"
#include "engines/tool_calls/denials.hpp"
#include "packs/skill_capture.hpp"
#include "rt/runtime.hpp"
#include "shell/app.hpp"
#include "shell/ipc.hpp"
#include "storage/db.hpp"
#include "storage/db_open.hpp"
#include "storage/db_schema.hpp"
#include "storage/keystore.hpp"
#include "storage/memory_vault.hpp"
#include "storage/settings.hpp"
#include "support/db_keys.hpp"
#include "support/env_override.hpp"
#include "support/fake_llm_server.hpp"
#include "support/fake_platform.hpp"
#include "support/temp_dir.hpp"
#include "tools/approval_actions.hpp"
#include "tools/approval_gate.hpp"
#include "tools/delegation.hpp"
#include "tools/tool_list.hpp"
#include "turns/chat_turn.hpp"
#include "turns/turn_interrupts.hpp"
#include "work/task_world.hpp"
#include "work/tasks_lifecycle.hpp"
#include "workflows/composer.hpp"
#include "workflows/recorder.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <future>
#include <mutex>
#include <thread>

namespace qir::cloud_llm {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using nlohmann::json;
using test::ScriptedToolCall;

constexpr const char* TURN_ANTHROPIC_KEY = "sk-ant-turn-key-0123456789";
constexpr const char* TURN_OPENAI_KEY = "sk-openai-turn-key-0123456789";
constexpr const char* TURN_CONVERSATION = "conv-1";

rt::WallTime turn_clock_start() { return rt::WallTime{} + std::chrono::seconds(1773576000); }

struct AskedApproval {
    std::string origin, server_id, tool, context;
    json input;
    std::uint64_t expiry = 0;
};

class HostedTurn : public ::testing::Test {
protected:
    void SetUp() override {
        rt::set_clock(clock);
        test::install_memory_vault(json{{"cloud.anthropic.api_key", TURN_ANTHROPIC_KEY}, {"cloud.openai.api_key", TURN_OPENAI_KEY}}.dump());
        auto conn = db::open_encrypted(dir.path() / "qir_cache.db", test::raw_db_key('2'));
        ASSERT_TRUE(conn) << conn.error().message;
        db::manage(app, std::move(*conn));
        budget = app.state().manage(std::make_shared<cost::BudgetState>());
        budget->month_spend.lock()->month = "2026-03";
        trace = app.state().manage(std::make_shared<skill_capture::SkillCaptureState>());
        app.state().manage(std::make_shared<planner::PlannerState>());
        app.state().manage(std::make_shared<approval_gate::ApprovalQueueState>());
        std::filesystem::create_directories(work());
        ASSERT_TRUE(settings::write_string(app, "workspace_path", work().string()));
        ASSERT_TRUE(settings::write_string(app, "cloud_anthropic_base_url", server.url("/v1/messages")));
        ASSERT_TRUE(settings::write_string(app, "cloud_openai_base_url", server.url("/v1/chat/completions")));
        app.events().listen([this](const shell::Event& e) {
            std::lock_guard guard(lock);
            events.emplace_back(e.name, json::parse(e.payload_json));
        });
        set_approver([this](shell::App&, const std::string& origin, const std::string& server_id, const std::string& tool,
                            const json& input, const std::string& context, std::uint64_t expiry) {
            std::lock_guard guard(lock);
            asked.push_back(AskedApproval{origin, server_id, tool, context, input, expiry});
            if (on_ask) on_ask();
            return answer;
        });
    }
    void TearDown() override {
        set_approver(nullptr);
        rt::set_clock(nullptr);
        test::install_memory_vault();
    }

    std::filesystem::path work() const { return dir.path() / "work"; }

    std::vector<ToolDefinition> tools(std::initializer_list<std::string_view> names) {
        std::vector<ToolDefinition> out;
        for (const ToolDefinition& tool : tool_list::builtin_tool_catalog(false))
            if (std::ranges::find(names, tool.name) != names.end()) out.push_back(tool);
        return out;
    }

    Result<std::string> turn(const CloudProvider& provider, const std::string& key, const std::vector<ToolDefinition>& offered,
                             const std::string& message = "Please write hello.txt") {
        return chat_turn::run_turn(TURN_CONVERSATION, turn_id, chat_turn::TurnKind::Hosted, [&](std::stop_token stop) {
            return run_hosted_turn(app, {{"system", "You are QIR.", {}}, {"user", message, {}}}, offered, provider, key, TURN_CONVERSATION, stop);
        });
    }

    std::vector<std::pair<std::string, json>> chat_events() {
        std::lock_guard guard(lock);
        std::vector<std::pair<std::string, json>> out;
        for (const auto& e : events)
            if (e.first.starts_with("chat-")) out.push_back(e);
        return out;
    }
    std::size_t count(const std::string& name) {
        std::lock_guard guard(lock);
        return static_cast<std::size_t>(std::ranges::count(events, name, &std::pair<std::string, json>::first));
    }
    std::vector<std::pair<std::string, std::string>> interaction_rows() {
        std::vector<std::pair<std::string, std::string>> rows;
        auto conn = db::try_db_state(app)->lock();
        auto stmt = db::Statement::prepare(conn, "SELECT interaction_type, entity_name FROM interaction_log ORDER BY id");
        for (;;) {
            auto row = stmt->step();
            if (!row || !*row) break;
            rows.emplace_back(*stmt->column_text(0), *stmt->column_text(1));
        }
        return rows;
    }

    // Each fixture its own turn id: a stopped turn stays refused for hours.
    std::string turn_id = "turn-" + util::uuid_v4();
    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>(turn_clock_start());
    test::TempDir dir;
    shell::App app{shell::Paths{dir.path(), dir.path() / "logs"}};
    std::shared_ptr<cost::BudgetState> budget;
    std::shared_ptr<skill_capture::SkillCaptureState> trace;
    test::FakeLlmServer server;
    std::mutex lock;
    std::vector<std::pair<std::string, json>> events;
    std::vector<AskedApproval> asked;
    ApprovalOutcome answer = ApprovalOutcome::approved();
    std::function<void()> on_ask;
};

// The tool results of one request by their call id.
std::map<std::string, json> turn_tool_results(const json& request) {
    std::map<std::string, json> found;
    for (const auto& message : request["messages"])
        if (message["content"].is_array())
            for (const auto& block : message["content"])
                if (block.value("type", "") == "tool_result") found[block["tool_use_id"]] = block;
    return found;
}

std::string read_back(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST_F(HostedTurn, AnthropicToolCallIsApprovedRunsAndReturnsFenced) {
    std::string target = (work() / "notes" / "hello.txt").string();
    // The input arrives in four pieces cut inside keys and values.
    server.push({.chunks = test::anthropic_tool_stream(
                     "I'll write it.", {ScriptedToolCall{"toolu_1", "qir_write_file", {"{\"pa", "th\": \"" + target + "\", \"con", "tent\": \"hel", "lo\"}"}}})});
    server.push({.chunks = test::anthropic_text_stream({"Done."}, 300, 5)});

    auto reply = turn(anthropic_provider("claude-sonnet-5-5"), TURN_ANTHROPIC_KEY, tools({"qir_write_file", "qir_read_file"}));
    ASSERT_TRUE(reply) << reply.error();
    // The second step's text starts a paragraph of its own instead of running on.
    EXPECT_EQ(*reply, "I'll write it.\n\nDone.");
    EXPECT_EQ(read_back(target), "hello");

    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].origin, TURN_CONVERSATION);
    EXPECT_EQ(asked[0].server_id, "");
    EXPECT_EQ(asked[0].tool, "qir_write_file");
    EXPECT_EQ(asked[0].input, (json{{"path", target}, {"content", "hello"}}));
    EXPECT_EQ(asked[0].context, "I'll write it.");
    EXPECT_EQ(asked[0].expiry, 300u);

    ASSERT_EQ(server.request_count(), 2u);
    json first = server.requests()[0].json();
    EXPECT_EQ(first["tools"].size(), 2u);
    EXPECT_EQ(first["tools"][0]["name"], "qir_write_file");
    EXPECT_TRUE(first["tools"][0]["input_schema"].is_object());
    json second = server.requests()[1].json();
    ASSERT_EQ(second["messages"].size(), 3u);
    EXPECT_EQ(second["messages"][1], (json{{"role", "assistant"},
                                           {"content", {{{"type", "text"}, {"text", "I'll write it."}},
                                                        {{"type", "tool_use"}, {"id", "toolu_1"}, {"name", "qir_write_file"},
                                                         {"input", {{"path", target}, {"content", "hello"}}}}}}}));
    json result = second["messages"][2];
    EXPECT_EQ(result["role"], "user");
    ASSERT_EQ(result["content"].size(), 1u);
    EXPECT_EQ(result["content"][0]["type"], "tool_result");
    EXPECT_EQ(result["content"][0]["tool_use_id"], "toolu_1");
    EXPECT_FALSE(result["content"][0].contains("is_error"));
    std::string fenced = result["content"][0]["content"];
    EXPECT_TRUE(fenced.starts_with("<<<UNTRUSTED_DATA source=\"tool:qir_write_file\">>>")) << fenced;
    EXPECT_THAT(fenced, HasSubstr("Wrote 5 bytes to " + target));
    EXPECT_TRUE(fenced.ends_with("<<<END_UNTRUSTED_DATA>>>"));

    // The interface sees the text, the call, the unfenced result, the rest of the text, and the end.
    auto chat = chat_events();
    ASSERT_EQ(chat.size(), 5u);
    EXPECT_EQ(chat[0], (std::pair<std::string, json>{"chat-stream", {{"conversation_id", TURN_CONVERSATION}, {"content", "I'll write it."}, {"done", false}}}));
    EXPECT_EQ(chat[1].first, "chat-tool-call");
    EXPECT_EQ(chat[1].second, (json{{"conversation_id", TURN_CONVERSATION}, {"tool_name", "qir_write_file"}, {"server_id", ""},
                                    {"input", {{"path", target}, {"content", "hello"}}}}));
    EXPECT_EQ(chat[2].second, (json{{"conversation_id", TURN_CONVERSATION}, {"tool_name", "qir_write_file"},
                                    {"result", "Wrote 5 bytes to " + target}, {"is_error", false}}));
    EXPECT_EQ(chat[3].second["content"], "\n\nDone.");
    EXPECT_EQ(chat[4], (std::pair<std::string, json>{"chat-stream-done", {{"conversation_id", TURN_CONVERSATION}, {"full_content", "I'll write it.\n\nDone."}}}));

    EXPECT_EQ(count("cost-updated"), 2u);
    EXPECT_GT(budget->spent(), 0.0);
    EXPECT_EQ(interaction_rows(), (std::vector<std::pair<std::string, std::string>>{{"tool_call", "qir_write_file"}, {"chat_completion", "anthropic"}}));
    auto calls = skill_capture::trace_of(*trace, TURN_CONVERSATION);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].source, "internal");
    EXPECT_EQ(calls[0].tool_name, "qir_write_file");
    EXPECT_EQ(json::parse(calls[0].input_json), (json{{"path", target}, {"content", "hello"}}));
    EXPECT_TRUE(calls[0].succeeded);
}

// The platform tools act as the signed-in user from a turn: a read reaches the platform as
// its GET and comes back fenced, a write is asked for before anything is sent, and progress
// outside a background task fails plainly.
TEST_F(HostedTurn, PlatformToolsActAsTheUserAndProgressNeedsATask) {
    test::FakePlatform platform;
    ASSERT_TRUE(settings::write_string(app, "api_base_url", platform.base_url()));
    auto [access, refresh] = platform.issue_tokens();
    ASSERT_TRUE(keystore::write_entries({{auth::ACCESS_TOKEN, access}, {auth::REFRESH_TOKEN, refresh}}));
    platform.reply("GET", "/api/subscribers/", test::PlatformReply::json(200, {{"count", 3}}));
    platform.reply("POST", "/api/social/posts/", test::PlatformReply::json(201, {{"made", true}}));
    std::optional<std::size_t> posts_when_asked;
    on_ask = [&] { posts_when_asked = platform.count("POST", "/api/social/posts/"); };
    server.push({.chunks = test::anthropic_tool_stream(
                     "Checking.", {ScriptedToolCall{"toolu_r", "torvan_read", {R"({"path": "/api/subscribers/", "query": "page=2"})"}},
                                   ScriptedToolCall{"toolu_w", "torvan_write",
                                                    {R"({"method": "POST", "path": "/api/social/posts/", "body": {"content": "hi"}})"}},
                                   ScriptedToolCall{"toolu_p", "qir_update_task_progress", {R"({"progress": 50, "label": "half"})"}}})});
    server.push({.chunks = test::anthropic_text_stream({"Done."}, 300, 5)});

    auto reply = turn(anthropic_provider("claude-sonnet-5-5"), TURN_ANTHROPIC_KEY,
                      tools({"torvan_read", "torvan_write", "qir_update_task_progress"}));
    ASSERT_TRUE(reply) << reply.error();

    auto reads = platform.requests_to("GET", "/api/subscribers/");
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].target, "/api/subscribers/?page=2");
    EXPECT_EQ(reads[0].bearer(), access);
    ASSERT_EQ(asked.size(), 1u) << "only the write is asked for";
    EXPECT_EQ(asked[0].tool, "torvan_write");
    EXPECT_EQ(posts_when_asked, 0u) << "nothing is sent before the approval";
    auto posts = platform.requests_to("POST", "/api/social/posts/");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].json(), (json{{"content", "hi"}}));

    ASSERT_EQ(server.request_count(), 2u);
    auto results = turn_tool_results(server.requests()[1].json());
    ASSERT_EQ(results.size(), 3u);
    const std::string read = results["toolu_r"]["content"];
    EXPECT_TRUE(read.starts_with("<<<UNTRUSTED_DATA source=\"tool:torvan_read\">>>")) << read;
    EXPECT_THAT(read, HasSubstr("HTTP 200 GET /api/subscribers/\n{\"count\":3}"));
    EXPECT_THAT(results["toolu_w"]["content"].get<std::string>(), HasSubstr("HTTP 201 POST /api/social/posts/"));
    EXPECT_EQ(results["toolu_p"].value("is_error", false), true);
    EXPECT_THAT(results["toolu_p"]["content"].get<std::string>(),
                HasSubstr("qir_update_task_progress is only available inside a background task."));
}

// A background task's own turn starts a subtask of that task through the tool.
TEST_F(HostedTurn, ABackgroundTaskFromATasksTurnIsItsSubtask) {
    {
        auto conn = db::try_db_state(app)->lock();
        ASSERT_TRUE(db::migrate_schema(conn));
    }
    auto manager = app.state().manage(std::make_shared<tasks::TaskManagerState>());
    auto engine = std::make_shared<test::EngineDouble>();
    engine->install(app);
    auto parent = tasks::create_task(app, {.title = "parent", .prompt = "p", .task_type = "general"});
    ASSERT_TRUE(parent) << parent.error();
    const std::string origin = "bg-task-" + *parent;
    server.push({.chunks = test::anthropic_tool_stream(
                     "Splitting.", {ScriptedToolCall{"toolu_b", "qir_background_task",
                                                     {R"({"title": "child", "prompt": "do the child", "task_type": "report"})"}}})});
    server.push({.chunks = test::anthropic_text_stream({"Started."}, 300, 5)});
    auto reply = chat_turn::run_turn(origin, turn_id, chat_turn::TurnKind::Hosted, [&](std::stop_token stop) {
        return run_hosted_turn(app, {{"system", "You are QIR.", {}}, {"user", "split it", {}}}, tools({"qir_background_task"}),
                               anthropic_provider("claude-sonnet-5-5"), TURN_ANTHROPIC_KEY, origin, stop);
    });
    ASSERT_TRUE(reply) << reply.error();
    auto results = turn_tool_results(server.requests()[1].json());
    ASSERT_EQ(results.count("toolu_b"), 1u);
    const std::string fenced = results["toolu_b"]["content"];
    auto open = fenced.find('{'), close = fenced.rfind('}');
    ASSERT_NE(open, std::string::npos) << fenced;
    const std::string child = json::parse(fenced.substr(open, close - open + 1))["task_id"];
    std::optional<json> created;
    {
        std::lock_guard guard(lock);
        for (const auto& [name, payload] : events)
            if (name == "bg-task-created" && payload["task"]["id"] == child) created = payload;
    }
    ASSERT_TRUE(created) << "the created event";
    EXPECT_EQ((*created)["task"]["parent_id"], *parent);
    {
        auto conn = db::try_db_state(app)->lock();
        auto stmt = db::Statement::prepare(conn, "SELECT parent_id FROM background_tasks WHERE id = ?1");
        ASSERT_TRUE(stmt);
        ASSERT_TRUE(stmt->bind_text(1, child));
        auto row = stmt->step();
        ASSERT_TRUE(row && *row);
        EXPECT_EQ(stmt->column_text(0), *parent);
    }
    // Both runs end before the application goes.
    for (const std::string& id : {*parent, child}) {
        ASSERT_TRUE(engine->wait_call("bg-task-" + id));
        engine->answer("bg-task-" + id, std::string("ok"));
    }
    auto deadline = std::chrono::steady_clock::now() + test::TASK_WAIT;
    while (std::chrono::steady_clock::now() < deadline) {
        if (engine->active() == 0 && manager->tokens.lock()->empty()) break;
        std::this_thread::yield();
    }
}

TEST_F(HostedTurn, OpenAiFormatPutsToolCallFragmentsTogetherByIndex) {
    std::string target = (work() / "a.txt").string();
    std::string listed = (work()).string();
    server.push({.chunks = test::openai_tool_stream(
                     "On it.", {ScriptedToolCall{"call_a", "qir_write_file", {"{\"path\":\"" + target, "\",\"content\":\"x", "yz\"}"}},
                                ScriptedToolCall{"call_b", "qir_list_directory", {"{\"path\":", "\"" + listed + "\"}"}}})});
    server.push({.chunks = test::openai_text_stream({"Both done."}, 200, 4)});

    auto reply = turn(provider_config("openai", "OpenAI", "", "gpt-4o"), TURN_OPENAI_KEY, tools({"qir_write_file", "qir_list_directory"}));
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(*reply, "On it.\n\nBoth done.");
    EXPECT_EQ(read_back(target), "xyz");
    ASSERT_EQ(asked.size(), 1u) << "listing a folder only reads";

    ASSERT_EQ(server.request_count(), 2u);
    json first = server.requests()[0].json();
    EXPECT_EQ(first["tools"][0]["type"], "function");
    EXPECT_EQ(first["tools"][0]["function"]["name"], "qir_write_file");
    json messages = server.requests()[1].json()["messages"];
    ASSERT_EQ(messages.size(), 5u);
    EXPECT_EQ(messages[2]["role"], "assistant");
    EXPECT_EQ(messages[2]["content"], "On it.");
    ASSERT_EQ(messages[2]["tool_calls"].size(), 2u);
    EXPECT_EQ(messages[2]["tool_calls"][0], (json{{"id", "call_a"}, {"type", "function"},
                                                 {"function", {{"name", "qir_write_file"}, {"arguments", "{\"path\":\"" + target + "\",\"content\":\"xyz\"}"}}}}));
    EXPECT_EQ(messages[3]["role"], "tool");
    EXPECT_EQ(messages[3]["tool_call_id"], "call_a");
    EXPECT_THAT(messages[3]["content"].get<std::string>(), HasSubstr("<<<UNTRUSTED_DATA source=\"tool:qir_write_file\">>>"));
    EXPECT_EQ(messages[4]["tool_call_id"], "call_b");
    EXPECT_THAT(messages[4]["content"].get<std::string>(), HasSubstr("a.txt\n"));
    EXPECT_EQ(count("chat-stream-done"), 1u);
    EXPECT_EQ(count("cost-updated"), 2u);
}

TEST_F(HostedTurn, ARefusalEndsTheReplyWithItsSentenceAndSkipsTheRestOfTheStep) {
    struct Case {
        const char* what;
        ApprovalOutcome outcome;
        const char* sentence;
    };
    const Case cases[] = {
        {"declined", ApprovalOutcome::declined(), "I stopped here. `qir_write_file` was not performed because you declined it"},
        {"expired", ApprovalOutcome::expired(), "I stopped here. `qir_write_file` was not performed because nobody approved it before the request expired"},
        {"another request pending", ApprovalOutcome::not_queued("qir_run_command"),
         "I stopped here. `qir_write_file` was not performed because another action was still waiting for your approval"},
        {"cancelled", ApprovalOutcome::cancelled(), "I stopped here. `qir_write_file` was cancelled before you approved it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string target = (work() / (std::string(c.what) + ".txt")).string();
        answer = c.outcome;
        std::size_t before = server.request_count();
        {
            std::lock_guard guard(lock);
            events.clear();
        }
        server.push({.chunks = test::anthropic_tool_stream(
                         "Writing.", {ScriptedToolCall{"toolu_w", "qir_write_file", {"{\"path\": \"" + target + "\", \"content\": \"no\"}"}},
                                      ScriptedToolCall{"toolu_p", "qir_get_plan", {"{}"}}})});

        auto reply = turn(anthropic_provider("claude-sonnet-5-5"), TURN_ANTHROPIC_KEY, tools({"qir_write_file", "qir_get_plan"}));
        ASSERT_TRUE(reply) << reply.error();
        EXPECT_TRUE(reply->starts_with(std::string("Writing.\n\n") + c.sentence)) << *reply;
        EXPECT_EQ(server.request_count(), before + 1) << "no request after a refusal";
        EXPECT_FALSE(std::filesystem::exists(target));

        auto chat = chat_events();
        ASSERT_EQ(chat.size(), 7u);
        EXPECT_EQ(chat[2].second["is_error"], true);
        EXPECT_TRUE(chat[2].second["result"].get<std::string>().starts_with("[QIR_APPROVAL_DENIED]")) << chat[2].second;
        EXPECT_EQ(chat[3].second["tool_name"], "qir_get_plan");
        EXPECT_EQ(chat[4].second["result"],
                  "[QIR_APPROVAL_DENIED] `qir_get_plan` was NOT run: the run stopped because `qir_write_file` was not approved. Do not retry it.");
        EXPECT_EQ(chat[5].second["content"], reply->substr(std::string("Writing.").size()));
        EXPECT_EQ(chat[6].first, "chat-stream-done");

        // The next command-line turn of the conversation learns of it.
        auto stored = [&] {
            auto store = denials::lock_denial_store(denials::DenialStoreKind::CommandLine);
            return denials::take_denial(*store, TURN_CONVERSATION);
        }();
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->label, "qir_write_file");
        EXPECT_EQ(stored->reason, *approval_outcome_code(c.outcome));
    }
}

TEST_F(HostedTurn, ArgumentsAgainstTheSchemaAreRefusedWithoutAsking) {
    server.push({.chunks = test::anthropic_tool_stream("", {ScriptedToolCall{"toolu_s", "qir_write_file", {"{\"path\": \"x.txt\"}"}}})});
    server.push({.chunks = test::anthropic_text_stream({"Sorry."}, 10, 2)});

    auto reply = turn(anthropic_provider("claude-sonnet-5-5"), TURN_ANTHROPIC_KEY, tools({"qir_write_file"}));
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_TRUE(asked.empty());
    json block = server.requests().at(1).json()["messages"][2]["content"][0];
    std::string text = block["content"];
    EXPECT_TRUE(text.starts_with("Error: `qir_write_file` was not run and no approval was asked")) << text;
    EXPECT_THAT(text, Not(HasSubstr("UNTRUSTED_DATA")));
    EXPECT_EQ(block["is_error"], true);
    EXPECT_TRUE(skill_capture::trace_of(*trace, TURN_CONVERSATION).empty());
}

// A tool offered at the turn's start that no running server offers any more (its server
// stopped) did not run: a failure for the model, the interface, the interaction log and the
// skill trace alike.
TEST_F(HostedTurn, AToolNoServerOffersIsAFailure) {
    auto offered = tools({"qir_get_plan"});
    ToolDefinition gone = offered.front();
    gone.name = "lookup_weather";
    offered.push_back(gone);
    server.push({.chunks = test::anthropic_tool_stream("", {ScriptedToolCall{"toolu_n", "lookup_weather", {"{\"city\": \"Oslo\"}"}}})});
    server.push({.chunks = test::anthropic_text_stream({"No weather here."}, 10, 2)});
    auto reply = turn(anthropic_provider("claude-sonnet-5-5"), TURN_ANTHROPIC_KEY, offered);
    ASSERT_TRUE(reply) << reply.error();
    json block = server.requests().at(1).json()["messages"][2]["content"][0];
    EXPECT_EQ(block["content"], "Tool not available");
    EXPECT_EQ(block["is_error"], true);
    auto chat = chat_events();
    ASSERT_GE(chat.size(), 2u);
    EXPECT_EQ(chat[1].second["result"], "Tool not available");
    EXPECT_EQ(chat[1].second["is_error"], true);
    auto traced = skill_capture::trace_of(*trace, TURN_CONVERSATION);
    ASSERT_EQ(traced.size(), 1u);
    EXPECT_FALSE(traced[0].succeeded);
}

// A name the turn never offered is answered as unknown: no approval is asked, nothing runs,
// and the model hears why. A built-in tool that was not offered is as unknown as a made-up one.
TEST_F(HostedTurn, ANameTheTurnDidNotOfferIsUnknownWithoutAsking) {
    for (std::string name : {"no_such_tool_zz", "", "../../etc/passwd", "qir_run_command"}) {
        SCOPED_TRACE(name);
        std::size_t before = server.request_count();
        server.push({.chunks = test::anthropic_tool_stream("", {ScriptedToolCall{"toolu_x", name, {"{\"command\": \"touch made\"}"}}})});
        server.push({.chunks = test::anthropic_text_stream({"Sorry."}, 10, 2)});
        auto reply = turn(anthropic_provider("claude-sonnet-5-5"), TURN_ANTHROPIC_KEY, tools({"qir_get_plan"}));
        ASSERT_TRUE(reply) << reply.error();
        EXPECT_TRUE(asked.empty()) << "the owner was asked about a tool the turn never offered";
        ASSERT_EQ(server.request_count(), before + 2);
        json block = server.requests().at(before + 1).json()["messages"][2]["content"][0];
        EXPECT_EQ(block["content"], fmt::format(fmt::runtime(UNKNOWN_TOOL), name));
        EXPECT_EQ(block["is_error"], true);
        EXPECT_FALSE(std::filesystem::exists(work() / "made"));
    }
}

TEST_F(HostedTurn, TheTwentySixthRequestIsNeverSent) {
    for (int i = 0; i < 26; ++i)
        server.push({.chunks = test::anthropic_tool_stream("", {ScriptedToolCall{"toolu_" + std::to_string(i), "qir_get_plan", {"{}"}}})});

    auto reply = turn(anthropic_provider("claude-sonnet-5-5"), TURN_ANTHROPIC_KEY, tools({"qir_get_plan"}));
    ASSERT_TRUE(reply) << reply.error();
    const std::string note =
        "\n\n[QIR stopped after 25 tool steps in one turn to avoid a runaway loop. Ask me to continue if the task isn't finished.]";
    EXPECT_EQ(*reply, note);
    EXPECT_EQ(server.request_count(), 25u);
    auto chat = chat_events();
    ASSERT_GE(chat.size(), 2u);
    EXPECT_EQ(chat[chat.size() - 2].second["content"], note);
    EXPECT_EQ(chat.back().first, "chat-stream-done");
    EXPECT_EQ(count("chat-tool-result"), 25u);
}

TEST_F(HostedTurn, AnInterruptJoinsTheNextRequest) {
    std::string target = (work() / "b.txt").string();
    on_ask = [this] { ASSERT_TRUE(turn_interrupts::push_interrupt(TURN_CONVERSATION, "Also add a README")); };
    server.push({.chunks = test::anthropic_tool_stream("", {ScriptedToolCall{"toolu_i", "qir_write_file", {"{\"path\": \"" + target + "\", \"content\": \"b\"}"}}})});
    server.push({.chunks = test::anthropic_text_stream({"Noted."}, 10, 2)});

    auto reply = turn(anthropic_provider("claude-sonnet-5-5"), TURN_ANTHROPIC_KEY, tools({"qir_write_file"}));
    ASSERT_TRUE(reply) << reply.error();
    json last = server.requests().at(1).json()["messages"].back();
    EXPECT_EQ(last["role"], "user");
    ASSERT_EQ(last["content"].size(), 2u);
    EXPECT_EQ(last["content"][0]["type"], "tool_result");
    EXPECT_EQ(last["content"][1], (json{{"type", "text"},
                                        {"text", "[User interrupt — the user sent a message while you were working. Read it, acknowledge "
                                                 "it, and adjust your plan if needed.]\n\nAlso add a README"}}));
    EXPECT_TRUE(turn_interrupts::take_interrupts(TURN_CONVERSATION).empty());
}

TEST_F(HostedTurn, AToolResultLeavesThroughThePrivacyRules) {
    std::string secret_file = (work() / "contacts.txt").string();
    {
        std::ofstream out(secret_file);
        out << "Call jane.doe@example.com tomorrow";
    }
    server.push({.chunks = test::anthropic_tool_stream("", {ScriptedToolCall{"toolu_r", "qir_read_file", {"{\"path\": \"" + secret_file + "\"}"}}})});
    server.push({.chunks = test::anthropic_text_stream({"Read."}, 10, 2)});

    auto reply = turn(anthropic_provider("claude-sonnet-5-5"), TURN_ANTHROPIC_KEY, tools({"qir_read_file"}));
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_TRUE(asked.empty()) << "reading inside the workspace asks nothing";
    std::string sent = server.requests().at(1).body;
    EXPECT_THAT(sent, Not(HasSubstr("jane.doe@example.com")));
    EXPECT_THAT(sent, HasSubstr("[REDACTED:email]"));
    EXPECT_THAT(sent, HasSubstr("source=\\\"tool:qir_read_file\\\""));
}

TEST_F(HostedTurn, AStopMidStreamEndsTheTurnWithoutItsEnd) {
    server.push({.chunks = {test::anthropic_text_stream({"Partial"}, 10, 2)[0]}, .hold = true});
    std::promise<Result<std::string>> result;
    std::thread running([&] { result.set_value(turn(anthropic_provider("claude-sonnet-5-5"), TURN_ANTHROPIC_KEY, tools({"qir_get_plan"}))); });
    ASSERT_TRUE(server.wait_until_holding());
    auto stopped = chat_turn::stop_turn(TURN_CONVERSATION, turn_id);
    EXPECT_TRUE(stopped.ended_run);
    auto outcome = result.get_future().get();
    running.join();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "Stopped.");
    EXPECT_EQ(count("chat-stream-done"), 0u);
}

// What a provider streams can be nested a million levels deep: a tool input joined from its
// pieces, or an error event without a message. Each ends the turn with a sentence; the
// process, which would overflow its stack copying or printing such a value, lives on.
TEST_F(HostedTurn, StreamsNestedTooDeepEndTheTurnWithASentence) {
    constexpr std::size_t DEEP = 1'000'000, PIECE = 10'000;
    std::vector<std::string> pieces;
    for (std::size_t i = 0; i < DEEP / PIECE; ++i) pieces.emplace_back(PIECE, '[');
    for (std::size_t i = 0; i < DEEP / PIECE; ++i) pieces.emplace_back(PIECE, ']');
    std::string deep_error = "{\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\",\"detail\":" + std::string(DEEP, '[') +
                             std::string(DEEP, ']') + "}}";
    struct Case {
        const char* what;
        std::string provider;
        std::vector<std::string> chunks;
        std::string sentence;
    };
    const std::string too_deep_input = fmt::format(fmt::runtime(TOOL_INPUT_TOO_DEEP), "qir_get_plan");
    const Case cases[] = {
        {"an Anthropic tool input", "anthropic", test::anthropic_tool_stream("", {ScriptedToolCall{"toolu_deep", "qir_get_plan", pieces}}),
         too_deep_input},
        {"a chat-completions tool input", "openai", test::openai_tool_stream("", {ScriptedToolCall{"call_deep", "qir_get_plan", pieces}}),
         too_deep_input},
        {"an error event", "anthropic", {test::anthropic_text_stream({"Hi"}, 1, 1)[0], "event: error\ndata: " + deep_error + "\n\n"},
         "nested more than 512 levels deep"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        server.push({.chunks = c.chunks});
        bool anthropic = c.provider == "anthropic";
        auto reply = turn(anthropic ? anthropic_provider("claude-sonnet-5-5") : provider_config("openai", "OpenAI", "", "gpt-4o"),
                          anthropic ? TURN_ANTHROPIC_KEY : TURN_OPENAI_KEY, tools({"qir_get_plan"}));
        ASSERT_FALSE(reply);
        EXPECT_THAT(reply.error(), HasSubstr(c.sentence));
        EXPECT_EQ(count("chat-tool-call"), 0u) << "no call ran";
    }
}

// A provider that never ends a line fails the turn at the reader's cap, while the connection
// is still open: the reply is not held in memory until the request's time limit.
TEST_F(HostedTurn, AnEndlessLineFailsTheTurnAtTheCap) {
    std::vector<std::string> chunks{test::anthropic_text_stream({"Hi"}, 1, 1)[0], "data: {\"type\":\"content_block_delta\",\"x\":\""};
    const std::string mebibyte(1024 * 1024, 'a');
    for (std::size_t sent = 0; sent <= stream_readers::MAX_LINE_BYTES; sent += mebibyte.size()) chunks.push_back(mebibyte);
    server.push({.chunks = std::move(chunks), .hold = true});
    auto running = std::async(std::launch::async, [&] { return turn(anthropic_provider("claude-sonnet-5-5"), TURN_ANTHROPIC_KEY, {}); });
    std::future_status status = running.wait_for(std::chrono::seconds(60));
    server.release();
    ASSERT_EQ(status, std::future_status::ready) << "the turn waited on the endless line";
    auto reply = running.get();
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), STREAM_LINE_TOO_LONG);
    EXPECT_EQ(count("chat-stream-done"), 0u);
}

// One reply asks for at most 64 tool calls: past that (a thousand chat-completions fragments,
// 65 Anthropic blocks) the reply is dropped as it streams and none of its calls runs, nor does
// one whose input grows past 16 MiB.
TEST_F(HostedTurn, AReplyPastTheToolCallLimitsRunsNone) {
    std::vector<ScriptedToolCall> crowd;
    for (int i = 0; i < 1'000; ++i) crowd.push_back({"call_" + std::to_string(i), "qir_get_plan", {"{}"}});
    const std::vector<ScriptedToolCall> one_more(crowd.begin(), crowd.begin() + MAX_TOOL_CALLS_PER_REPLY + 1);
    const ScriptedToolCall huge{"toolu_huge", "qir_get_plan", std::vector<std::string>(17, std::string(1 << 20, ' '))};
    const std::string too_many = fmt::format(fmt::runtime(TOO_MANY_TOOL_CALLS), MAX_TOOL_CALLS_PER_REPLY);
    const struct {
        const char* what;
        bool anthropic;
        std::vector<std::string> chunks;
        std::string sentence;
    } cases[] = {
        {"a thousand chat-completions calls", false, test::openai_tool_stream("", crowd), too_many},
        {"one Anthropic call more than the cap", true, test::anthropic_tool_stream("", one_more), too_many},
        {"17 MiB of input", true, test::anthropic_tool_stream("", {huge}), std::string(TOOL_INPUT_TOO_LARGE)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server.push({.chunks = c.chunks});
        auto reply = turn(c.anthropic ? anthropic_provider("claude-sonnet-5-5") : provider_config("openai", "OpenAI", "", "gpt-4o"),
                          c.anthropic ? TURN_ANTHROPIC_KEY : TURN_OPENAI_KEY, tools({"qir_get_plan"}));
        EXPECT_EQ(reply, fail(c.sentence));
        EXPECT_EQ(count("chat-tool-call"), 0u);
        EXPECT_EQ(count("chat-stream-done"), 0u);
        EXPECT_TRUE(asked.empty());
    }
}

// The same refusals through the real approval flow, decided the ways a user or the clock
// decides them: rejected on the desktop, left to expire, asked while the run already waits on
// another request, and stopped while it waits.
TEST_F(HostedTurn, TheApprovalFlowsRefusalsEachEndTheReply) {
    set_approver(nullptr);  // the approval flow itself
    auto queue = approval_gate::approval_queue_state(app);
    struct Case {
        const char* what;
        std::function<void(const std::string& action_id)> decide;  // empty: the flow refuses before asking
        bool queued_before = false;
        const char* sentence;
    };
    const Case cases[] = {
        {"rejected", [&](const std::string& id) { ASSERT_TRUE(approval_actions::reject(app, id)); }, false,
         "I stopped here. `qir_write_file` was not performed because you declined it"},
        {"expired", [&](const std::string&) { clock->advance(std::chrono::seconds(301)); }, false,
         "I stopped here. `qir_write_file` was not performed because nobody approved it before the request expired"},
        {"second request of the run", {}, true,
         "I stopped here. `qir_write_file` was not performed because another action was still waiting for your approval"},
        {"stopped while waiting",
         [&](const std::string&) {
             shell::Payload payload = json{{"conversationId", TURN_CONVERSATION}, {"turnId", turn_id}};
             ASSERT_TRUE(turn_commands::stop_chat_turn(app, shell::Args("stop_chat_turn", payload)));
         },
         false, "I stopped here. `qir_write_file` was cancelled before you approved it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        turn_id = "turn-" + util::uuid_v4();
        {
            std::lock_guard guard(lock);
            events.clear();
        }
        if (c.queued_before) {
            approval_gate::PendingApproval waiting;
            waiting.id = "earlier-" + turn_id;
            waiting.conversation_id = TURN_CONVERSATION;
            waiting.tool_name = "qir_run_command";
            ASSERT_FALSE(approval_gate::enqueue(*queue, waiting));
        }
        std::string target = (work() / "flow.txt").string();
        server.push({.chunks = test::anthropic_tool_stream("Writing.", {ScriptedToolCall{"toolu_f", "qir_write_file", {"{\"path\": \"" + target + "\", \"content\": \"f\"}"}}})});
        auto running = std::async(std::launch::async, [&] { return turn(anthropic_provider("claude-sonnet-5-5"), TURN_ANTHROPIC_KEY, tools({"qir_write_file"})); });

        if (c.decide) {
            std::string id;
            for (int i = 0; i < 1000 && id.empty(); ++i) {
                {
                    std::lock_guard guard(lock);
                    for (const auto& e : events)
                        if (e.first == "approval-requested") id = e.second["id"];
                }
                if (id.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            ASSERT_FALSE(id.empty()) << "the request was announced";
            c.decide(id);
        }
        // The flow looks at the queue every 500 ms of the process clock.
        for (int i = 0; i < 200 && running.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready; ++i)
            clock->advance(std::chrono::milliseconds(500));
        ASSERT_EQ(running.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        auto reply = running.get();
        ASSERT_TRUE(reply) << reply.error();
        EXPECT_TRUE(reply->starts_with(std::string("Writing.\n\n") + c.sentence)) << *reply;
        EXPECT_FALSE(std::filesystem::exists(target));
        EXPECT_EQ(count("chat-stream-done"), 1u);
        if (c.queued_before) {
            EXPECT_EQ(count("approval-requested"), 0u);
            (void)approval_gate::withdraw(*queue, "earlier-" + turn_id);  // this test's own entry
        }
        EXPECT_TRUE(approval_gate::pending_ids_of(*queue, TURN_CONVERSATION).empty());
        auto store = denials::lock_denial_store(denials::DenialStoreKind::CommandLine);
        (void)denials::take_denial(*store, TURN_CONVERSATION);  // the next case starts clean
    }
}

// A catalogue tool without the "qir_" prefix is the application's own: it goes to the
// executor (here, without a session bus, it finds no accessibility bus), never to an MCP
// server. A composer session started and stopped through its commands gets the call as a
// step, and the end-of-turn hooks see the reply.
TEST_F(HostedTurn, CatalogueToolsGoToTheExecutorAndTheHooksSeeTheTurn) {
    test::EnvOverride no_bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    test::EnvOverride no_display("DISPLAY", std::nullopt);
    test::EnvOverride no_a11y_bus("AT_SPI_BUS_ADDRESS", std::nullopt);
    const std::string refused =
        "Error: Accessibility permission not granted — turn on assistive technologies (the AT-SPI accessibility bus) in your desktop's "
        "accessibility settings (the UI tree is invisible without it).";
    app.state().manage(std::make_shared<composer::ComposerState>());
    auto recorder = app.state().manage(std::make_shared<recorder::RecorderState>());
    *recorder->session.lock() = recorder::RecordingSession{"rec-1", "demo", "2026-03-15T12:00:00+00:00", std::nullopt, {}};
    shell::Payload start = json{{"name", "demo"}};
    ASSERT_TRUE(composer::composer_start(app, shell::Args("composer_start", start)));
    auto ended = std::make_shared<std::promise<std::string>>();
    auto once = std::make_shared<std::once_flag>();
    add_end_of_turn_hook([ended, once](shell::App&, const std::string& conversation, const std::string& reply) {
        if (conversation == "conv-hooks") std::call_once(*once, [&] { ended->set_value(reply); });
    });

    server.push({.chunks = test::anthropic_tool_stream("", {ScriptedToolCall{"toolu_u", "ui_find", {"{\"text\": \"OK\"}"}}})});
    server.push({.chunks = test::anthropic_text_stream({"Not yet."}, 10, 2)});
    auto reply = chat_turn::run_turn("conv-hooks", turn_id, chat_turn::TurnKind::Hosted, [&](std::stop_token stop) {
        return run_hosted_turn(app, {{"user", "Find the OK button", {}}}, tools({"ui_find"}), anthropic_provider("m"), TURN_ANTHROPIC_KEY,
                               "conv-hooks", stop);
    });
    ASSERT_TRUE(reply) << reply.error();
    auto results = chat_events();
    ASSERT_GE(results.size(), 3u);
    EXPECT_EQ(results[1].second["result"], refused);
    EXPECT_EQ(results[1].second["is_error"], true);
    EXPECT_TRUE(asked.empty());

    shell::Payload none = json::object();
    auto stopped = composer::composer_stop(app, shell::Args("composer_stop", none));
    ASSERT_TRUE(stopped) << stopped.error();
    const json session = json::parse(stopped->dump());
    ASSERT_EQ(session["actions"].size(), 1u) << session.dump();
    const json& step = session["actions"][0];
    EXPECT_EQ(step["action_type"], "tool_call");
    EXPECT_EQ(step["app_name"], "QIR");
    EXPECT_EQ(step["window_title"], "ui_find");
    EXPECT_EQ(step["details"], (json{{"input", {{"text", "OK"}}}, {"output_preview", refused}, {"tool_name", "ui_find"}}));
    auto hook = ended->get_future();
    ASSERT_EQ(hook.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(hook.get(), "Not yet.");
}

// A delegated run's calls inside its boundary run without a request and are logged in the
// session's chain; a file call outside the folders is outside the mandate and asks.
TEST_F(HostedTurn, ADelegatedRunActsInsideItsBoundaryUnasked) {
    auto delegations = app.state().manage(std::make_shared<delegation::DelegationState>());
    const std::string session_id = "d1e2f3a4-0000-4000-8000-000000000001";
    {
        delegation::ActiveDelegation active;
        active.session.id = session_id;
        active.session.title = "Tidy notes";
        active.session.status = "active";
        active.session.permission_boundary.allowed_tools = {"qir_write_file"};
        active.chain_head = delegation::genesis_hash();
        active.secret_seed = delegation::generate_signing_key();
        delegations->lock()->emplace(session_id, std::move(active));
    }
    const std::string run = "bg-task-delegation-d1e2f3a4";
    std::string inside = (work() / "tidy.txt").string();
    std::string outside = (dir.path() / "elsewhere.txt").string();
    server.push({.chunks = test::anthropic_tool_stream("", {ScriptedToolCall{"toolu_d1", "qir_write_file", {"{\"path\": \"" + inside + "\", \"content\": \"t\"}"}}})});
    server.push({.chunks = test::anthropic_tool_stream("", {ScriptedToolCall{"toolu_d2", "qir_write_file", {"{\"path\": \"" + outside + "\", \"content\": \"t\"}"}}})});
    answer = ApprovalOutcome::declined();

    auto reply = chat_turn::run_turn(run, turn_id, chat_turn::TurnKind::Hosted, [&](std::stop_token stop) {
        return run_hosted_turn(app, {{"user", "Tidy up", {}}}, tools({"qir_write_file"}), anthropic_provider("m"), TURN_ANTHROPIC_KEY, run, stop);
    });
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(read_back(inside), "t");
    ASSERT_EQ(asked.size(), 1u) << "only the call outside the folders asked";
    EXPECT_EQ(asked[0].input["path"], outside);
    EXPECT_FALSE(std::filesystem::exists(outside));
    auto sessions = delegations->lock();
    const auto& logged = sessions->at(session_id).actions;
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].tool_name, "qir_write_file");
}

// A delegated run that reaches its session's action limit in a real turn: the next call is
// outside the mandate, so it asks; once approved and run, the Anthropic loop logs it and the
// session completes. The chat-completions loop logs only calls its boundary allowed, so there
// the session stays active with its one action.
TEST_F(HostedTurn, ADelegatedTurnAtItsLimitCompletesTheSessionInTheAnthropicLoop) {
    auto delegations = app.state().manage(std::make_shared<delegation::DelegationState>());
    struct Case {
        const char* provider;
        bool completes;
    };
    for (const Case& c : {Case{"anthropic", true}, Case{"openai", false}}) {
        SCOPED_TRACE(c.provider);
        const std::string session_id = std::string(c.completes ? "a1b2c3d4" : "b2c3d4e5") + "-0000-4000-8000-000000000002";
        {
            delegation::ActiveDelegation active;
            active.session.id = session_id;
            active.session.title = "Two notes";
            active.session.status = "active";
            active.session.permission_boundary.allowed_tools = {"qir_write_file"};
            active.session.permission_boundary.max_actions = 1;
            active.chain_head = delegation::genesis_hash();
            active.secret_seed = delegation::generate_signing_key();
            delegations->lock()->emplace(session_id, std::move(active));
        }
        const std::string run = "bg-task-delegation-" + session_id.substr(0, 8);
        std::vector<std::string> targets{(work() / (std::string(c.provider) + "-1.txt")).string(), (work() / (std::string(c.provider) + "-2.txt")).string()};
        bool anthropic = c.completes;
        for (const std::string& target : targets) {
            ScriptedToolCall call{"toolu_" + target.substr(target.size() - 5, 1), "qir_write_file", {"{\"path\": \"" + target + "\", \"content\": \"n\"}"}};
            server.push({.chunks = anthropic ? test::anthropic_tool_stream("", {call}) : test::openai_tool_stream("", {call})});
        }
        server.push({.chunks = anthropic ? test::anthropic_text_stream({"Both written."}, 10, 2) : test::openai_text_stream({"Both written."}, 10, 2)});
        asked.clear();
        {
            std::lock_guard guard(lock);
            events.clear();
        }

        auto reply = chat_turn::run_turn(run, "turn-" + util::uuid_v4(), chat_turn::TurnKind::Hosted, [&](std::stop_token stop) {
            return run_hosted_turn(app, {{"user", "Write two notes", {}}}, tools({"qir_write_file"}),
                                   anthropic ? anthropic_provider("m") : provider_config("openai", "OpenAI", "", "gpt-4o"),
                                   anthropic ? TURN_ANTHROPIC_KEY : TURN_OPENAI_KEY, run, stop);
        });
        ASSERT_TRUE(reply) << reply.error();
        EXPECT_EQ(read_back(targets[0]), "n");
        EXPECT_EQ(read_back(targets[1]), "n");
        ASSERT_EQ(asked.size(), 1u) << "only the call past the limit asked";
        EXPECT_EQ(asked[0].input["path"], targets[1]);

        auto sessions = delegations->lock();
        const auto& active = sessions->at(session_id);
        EXPECT_EQ(active.actions.size(), 1u);
        EXPECT_EQ(active.session.status, c.completes ? "completed" : "active");
        std::lock_guard guard(lock);
        auto completed = std::ranges::find(events, std::string("delegation-completed"), &std::pair<std::string, json>::first);
        if (c.completes) {
            ASSERT_NE(completed, events.end());
            EXPECT_EQ(completed->second, (json{{"session_id", session_id}, {"reason", "action_limit_reached"}, {"action_count", 1}}));
        } else {
            EXPECT_EQ(completed, events.end());
        }
    }
}

}  // namespace
}  // namespace qir::cloud_llm
