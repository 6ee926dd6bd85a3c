// Local chat turns against the loopback stand-in of an Ollama server: text and reasoning
// stream as they arrive (lines and characters put together across pieces), tool calls pass the
// same per-call steps as hosted turns and their results go back fenced, refusals and the step
// limit end the reply, and the server's failures and silences end the turn with their sentences.
#include "engines/hosted/ollama_chat.hpp"

#include "conversation/planner.hpp"
#include "core/util.hpp"
#include "engines/cli/mcp_host.hpp"
#include "engines/hosted/cloud_llm_chat.hpp"
#include "engines/tool_calls/cloud_llm_pipeline.hpp"
#include "engines/tool_calls/denials.hpp"
#include "mcp/mcp.hpp"
#include "packs/skill_capture.hpp"
#include "rt/runtime.hpp"
#include "shell/app.hpp"
#include "shell/event_fanout.hpp"
#include "shell/ipc.hpp"
#include "storage/db.hpp"
#include "storage/db_open.hpp"
#include "storage/settings.hpp"
#include "support/db_keys.hpp"
#include "support/fake_llm_server.hpp"
#include "support/mcp_peers.hpp"
#include "support/temp_dir.hpp"
#include "tools/approval_actions.hpp"
#include "tools/approval_gate.hpp"
#include "tools/tool_list.hpp"
#include "turns/chat_turn.hpp"
#include "turns/turn_interrupts.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <future>
#include <mutex>
#include <thread>

namespace qir::ollama::chat_test {
namespace {

using ::testing::HasSubstr;
using nlohmann::json;
using test::OllamaLine;

constexpr const char* CONVERSATION = "conv-local";
constexpr const char* MODEL = "qwen3.5:9b";
const std::string STEP_NOTE =
    "\n\n[QIR stopped after 25 tool steps in one turn to avoid a runaway loop. Ask me to continue if the task isn't finished.]";

class LocalTurn : public ::testing::Test {
protected:
    void SetUp() override {
        rt::set_clock(clock);
        auto conn = db::open_encrypted(dir.path() / "qir_cache.db", test::raw_db_key('1'));
        ASSERT_TRUE(conn) << conn.error().message;
        db::manage(app, std::move(*conn));
        trace = app.state().manage(std::make_shared<skill_capture::SkillCaptureState>());
        app.state().manage(std::make_shared<planner::PlannerState>());
        app.state().manage(std::make_shared<approval_gate::ApprovalQueueState>());
        std::filesystem::create_directories(work());
        ASSERT_TRUE(settings::write_string(app, "workspace_path", work().string()));
        server.serve_ollama({test::OllamaModel{.name = MODEL}});
        app.events().listen([this](const shell::Event& e) {
            std::lock_guard guard(lock);
            events.emplace_back(e.name, json::parse(e.payload_json));
        });
        cloud_llm::set_approver([this](shell::App&, const std::string&, const std::string&, const std::string& tool, const json&,
                                       const std::string&, std::uint64_t) {
            std::lock_guard guard(lock);
            asked.push_back(tool);
            if (on_ask) on_ask();
            return answer;
        });
    }
    void TearDown() override {
        cloud_llm::set_approver(nullptr);
        rt::set_clock(nullptr);
    }

    std::filesystem::path work() const { return dir.path() / "work"; }

    std::vector<ToolDefinition> tools(std::initializer_list<std::string_view> names) {
        std::vector<ToolDefinition> out;
        for (const ToolDefinition& tool : tool_list::builtin_tool_catalog(false))
            if (std::ranges::find(names, tool.name) != names.end()) out.push_back(tool);
        return out;
    }

    Result<std::string> turn(const std::vector<ToolDefinition>& offered, std::vector<OllamaChatMessage> messages = {}) {
        if (messages.empty()) messages = {{"system", "You are QIR.", {}}, {"user", "Hello", {}}};
        return chat_turn::run_turn(CONVERSATION, turn_id, chat_turn::TurnKind::Local, [&](std::stop_token stop) {
            return run_chat_turn_at(server.url(""), messages, offered, app, MODEL, CONVERSATION, stop);
        });
    }

    std::vector<std::pair<std::string, json>> chat_events() {
        std::lock_guard guard(lock);
        std::vector<std::pair<std::string, json>> out;
        for (const auto& e : events)
            if (e.first.starts_with("chat-")) out.push_back(e);
        return out;
    }
    std::vector<json> named(const std::string& name) {
        std::lock_guard guard(lock);
        std::vector<json> out;
        for (const auto& e : events)
            if (e.first == name) out.push_back(e.second);
        return out;
    }
    void clear_events() {
        std::lock_guard guard(lock);
        events.clear();
    }
    // The interaction rows: type, entity name, metadata.
    std::vector<std::tuple<std::string, std::string, json>> interaction_rows() {
        std::vector<std::tuple<std::string, std::string, json>> rows;
        auto conn = db::try_db_state(app)->lock();
        auto stmt = db::Statement::prepare(conn, "SELECT interaction_type, entity_name, metadata_json FROM interaction_log ORDER BY id");
        for (;;) {
            auto row = stmt->step();
            if (!row || !*row) break;
            rows.emplace_back(*stmt->column_text(0), *stmt->column_text(1), json::parse(*stmt->column_text(2)));
        }
        return rows;
    }
    // The requests to the chat endpoint, as JSON.
    std::vector<json> chat_requests() {
        std::vector<json> out;
        for (const auto& request : server.requests())
            if (request.path == "/api/chat") out.push_back(request.json());
        return out;
    }

    std::string turn_id = "turn-" + util::uuid_v4();
    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
    test::TempDir dir;
    shell::App app{shell::Paths{dir.path(), dir.path() / "logs"}};
    std::shared_ptr<skill_capture::SkillCaptureState> trace;
    test::FakeLlmServer server;
    std::mutex lock;
    std::vector<std::pair<std::string, json>> events;
    std::vector<std::string> asked;
    cloud_llm::ApprovalOutcome answer = cloud_llm::ApprovalOutcome::approved();
    std::function<void()> on_ask;
};

test::ScriptedReply ndjson(std::vector<std::string> chunks) { return {200, "application/x-ndjson", std::move(chunks), false, {}}; }

TEST_F(LocalTurn, TextAndReasoningStreamAndTheTurnEndsOnce) {
    server.push(ndjson(test::ollama_chat_lines({{.thinking = "The user greets me."}, {.content = "Hel"}, {.content = ""}, {.content = "lo!"}})));
    std::vector<OllamaChatMessage> messages{{"system", "You are QIR.", {}},
                                            {"user", "Earlier", {}},
                                            {"assistant", "Reply", {}},
                                            {"user", "Look at this", {"iVBORw0KGgo="}}};
    auto reply = turn(tools({"qir_get_plan"}), messages);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(*reply, "Hello!");

    auto chat = chat_events();
    ASSERT_EQ(chat.size(), 4u);
    EXPECT_EQ(chat[0], (std::pair<std::string, json>{"chat-thinking", {{"conversation_id", CONVERSATION}, {"thinking", "The user greets me."}}}));
    EXPECT_EQ(chat[1], (std::pair<std::string, json>{"chat-stream", {{"conversation_id", CONVERSATION}, {"content", "Hel"}, {"done", false}}}));
    EXPECT_EQ(chat[2].second["content"], "lo!");
    EXPECT_EQ(chat[3], (std::pair<std::string, json>{"chat-stream-done", {{"conversation_id", CONVERSATION}, {"full_content", "Hello!"}}}));

    std::string body = server.requests().at(0).body;
    EXPECT_TRUE(body.starts_with(R"({"model":"qwen3.5:9b","messages":[{"role":"system","content":"You are QIR."},{"role":"user","content":"Earlier"},)"
                                 R"({"role":"assistant","content":"Reply"},{"role":"user","content":"Look at this","images":["iVBORw0KGgo="]}],"stream":true,"tools":[)"))
        << body;
    json sent = server.requests().at(0).json();
    ASSERT_EQ(sent["tools"].size(), 1u);
    EXPECT_EQ(sent["tools"][0]["type"], "function");
    EXPECT_EQ(sent["tools"][0]["function"]["name"], "qir_get_plan");
    EXPECT_TRUE(sent["tools"][0]["function"]["parameters"].is_object());
    EXPECT_FALSE(sent.contains("options"));

    auto rows = interaction_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(std::get<0>(rows[0]), "chat_completion");
    EXPECT_EQ(std::get<1>(rows[0]), "ollama");
    EXPECT_EQ(std::get<2>(rows[0]), (json{{"provider", "ollama"}, {"response_len", 6}}));
}

// The server writes one record a line, but the network cuts where it likes: a line, and a
// character of several bytes, split across pieces are put together before they are read.
TEST_F(LocalTurn, LinesAndCharactersSplitAcrossPiecesArriveWhole) {
    const std::string text = "Grüße aus 東京 🎌";
    for (std::size_t size : {1u, 2u, 3u, 7u, 64u}) {
        SCOPED_TRACE(size);
        clear_events();
        server.push(ndjson(test::rechunk(test::ollama_chat_lines({{.content = "Grüße aus "}, {.content = "東京 🎌"}}), size)));
        auto reply = turn({});
        ASSERT_TRUE(reply) << reply.error();
        EXPECT_EQ(*reply, text);
        EXPECT_EQ(named("chat-stream").size(), 2u);
        EXPECT_FALSE(server.requests().back().json().contains("tools")) << "no tools offered, no key";
    }
}

TEST_F(LocalTurn, LinesAfterTheClosingLineOfAPieceAreIgnored) {
    auto lines = test::ollama_chat_lines({{.content = "kept"}});
    std::string late = test::ollama_chat_lines({{.content = " never"}})[0];
    server.push(ndjson({lines[0] + lines[1] + R"({"error":"an unreadable line"})" + "\n" + late}));
    auto reply = turn({});
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(*reply, "kept");
}

// A tool call runs through the shared steps; its fenced result goes back as a tool message
// after an assistant message that carries the calls and no text.
TEST_F(LocalTurn, AToolStepGoesBackFencedAndIsLoggedAndTraced) {
    server.push(ndjson(test::ollama_chat_lines({{.content = "Let me look."}, {.tool_calls = {{"qir_get_plan", json::object()}}}})));
    server.push(ndjson(test::ollama_chat_lines({{.content = " No plan yet."}})));
    auto reply = turn(tools({"qir_get_plan"}));
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(*reply, "Let me look. No plan yet.");
    EXPECT_TRUE(asked.empty());

    auto requests = chat_requests();
    ASSERT_EQ(requests.size(), 2u);
    const json& messages = requests[1]["messages"];
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_EQ(messages[2], (json{{"role", "assistant"}, {"content", ""}, {"tool_calls", {{{"function", {{"name", "qir_get_plan"}, {"arguments", json::object()}}}}}}}));
    EXPECT_EQ(messages[3]["role"], "tool");
    EXPECT_TRUE(messages[3]["content"].get<std::string>().starts_with("<<<UNTRUSTED_DATA source=\"tool:qir_get_plan\">>>")) << messages[3];

    auto results = named("chat-tool-result");
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0]["is_error"], false);
    EXPECT_EQ(named("chat-tool-call").at(0)["input"], json::object());
    EXPECT_EQ(named("chat-stream-done").size(), 1u);
    auto rows = interaction_rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(std::get<0>(rows[0]), "tool_call");
    EXPECT_EQ(std::get<2>(rows[0]), (json{{"provider", "ollama"}, {"is_error", false}}));
    auto traced = skill_capture::trace_of(*trace, CONVERSATION);
    ASSERT_EQ(traced.size(), 1u);
    EXPECT_EQ(traced[0].source, "internal");
    EXPECT_TRUE(traced[0].succeeded);
}

// A tool that no running server offers did not run: the model, the interface, the interaction
// log and the skill trace all see a failure.
TEST_F(LocalTurn, AToolNoServerOffersIsNotAvailableAndAFailure) {
    server.push(ndjson(test::ollama_chat_lines({{.tool_calls = {{"lookup_weather", json{{"city", "Oslo"}}}}}})));
    server.push(ndjson(test::ollama_chat_lines({{.content = "I can't check the weather."}})));
    auto reply = turn({});
    ASSERT_TRUE(reply) << reply.error();
    auto results = named("chat-tool-result");
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0]["result"], "Tool not available");
    EXPECT_EQ(results[0]["is_error"], true);
    EXPECT_EQ(chat_requests().at(1)["messages"].back(), (json{{"role", "tool"}, {"content", "Tool not available"}}));
    EXPECT_EQ(std::get<2>(interaction_rows().at(0)), (json{{"provider", "ollama"}, {"is_error", true}}));
    auto traced = skill_capture::trace_of(*trace, CONVERSATION);
    ASSERT_EQ(traced.size(), 1u);
    EXPECT_FALSE(traced[0].succeeded);
}

TEST_F(LocalTurn, ArgumentsAgainstTheSchemaAreRefusedWithoutAskingOrTracing) {
    server.push(ndjson(test::ollama_chat_lines({{.tool_calls = {{"qir_write_file", json{{"path", "x.txt"}}}}}})));
    server.push(ndjson(test::ollama_chat_lines({{.content = "Sorry."}})));
    auto reply = turn(tools({"qir_write_file"}));
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_TRUE(asked.empty());
    std::string sent = chat_requests().at(1)["messages"].back()["content"];
    EXPECT_TRUE(sent.starts_with("Error: `qir_write_file` was not run and no approval was asked")) << sent;
    EXPECT_EQ(named("chat-tool-result").at(0)["is_error"], true);
    EXPECT_TRUE(skill_capture::trace_of(*trace, CONVERSATION).empty());
}

TEST_F(LocalTurn, TheTwentySixthRequestIsNeverSent) {
    for (int i = 0; i < 26; ++i) server.push(ndjson(test::ollama_chat_lines({{.tool_calls = {{"qir_get_plan", json::object()}}}})));
    auto reply = turn(tools({"qir_get_plan"}));
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(*reply, STEP_NOTE);
    EXPECT_EQ(chat_requests().size(), 25u);
    EXPECT_EQ(named("chat-tool-result").size(), 25u);
    auto chat = chat_events();
    ASSERT_GE(chat.size(), 2u);
    EXPECT_EQ(chat[chat.size() - 2].second["content"], STEP_NOTE);
    EXPECT_EQ(chat.back().first, "chat-stream-done");
}

// Refused through the real approval flow, as the owner refuses on the desktop: the refused
// call's result is the refusal, the rest of the step is skipped, the reply ends with the
// sentence and no further request is made.
TEST_F(LocalTurn, ARejectedCallEndsTheReplyWithItsSentence) {
    cloud_llm::set_approver(nullptr);
    std::string target = (work() / "no.txt").string();
    server.push(ndjson(test::ollama_chat_lines(
        {{.content = "Writing."},
         {.tool_calls = {{"qir_write_file", json{{"path", target}, {"content", "no"}}}, {"qir_get_plan", json::object()}}}})));
    auto running = std::async(std::launch::async, [&] { return turn(tools({"qir_write_file", "qir_get_plan"})); });
    std::string id;
    for (int i = 0; i < 1000 && id.empty(); ++i) {
        if (auto requested = named("approval-requested"); !requested.empty()) id = requested[0]["id"];
        if (id.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(id.empty()) << "the request was announced";
    shell::Payload payload = json{{"actionId", id}};
    ASSERT_TRUE(approval_actions::reject_action(app, shell::Args("reject_action", payload)));
    // The flow looks at the queue every 500 ms of the process clock.
    for (int i = 0; i < 200 && running.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready; ++i)
        clock->advance(std::chrono::milliseconds(500));
    ASSERT_EQ(running.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto reply = running.get();
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(*reply, "Writing.\n\nI stopped here. `qir_write_file` was not performed because you declined it, and I did nothing else in its "
                      "place. Ask me again if you want to go ahead.");
    EXPECT_EQ(chat_requests().size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(target));
    auto results = named("chat-tool-result");
    ASSERT_EQ(results.size(), 2u);
    EXPECT_TRUE(results[0]["result"].get<std::string>().starts_with("[QIR_APPROVAL_DENIED]"));
    EXPECT_EQ(results[1]["result"],
              "[QIR_APPROVAL_DENIED] `qir_get_plan` was NOT run: the run stopped because `qir_write_file` was not approved. Do not retry it.");
    auto streamed = named("chat-stream");
    EXPECT_EQ(streamed.back()["content"], reply->substr(std::string("Writing.").size()));
    EXPECT_EQ(named("chat-stream-done").size(), 1u);
    auto store = denials::lock_denial_store(denials::DenialStoreKind::CommandLine);
    auto stored = denials::take_denial(*store, CONVERSATION);
    ASSERT_TRUE(stored) << "the next turn learns of it";
    EXPECT_EQ(stored->label, "qir_write_file");
}

TEST_F(LocalTurn, AnInterruptReachesTheNextRequest) {
    std::string target = (work() / "b.txt").string();
    on_ask = [] { ASSERT_TRUE(turn_interrupts::push_interrupt(CONVERSATION, "Also add a README")); };
    server.push(ndjson(test::ollama_chat_lines({{.tool_calls = {{"qir_write_file", json{{"path", target}, {"content", "b"}}}}}})));
    server.push(ndjson(test::ollama_chat_lines({{.content = "Noted."}})));
    auto reply = turn(tools({"qir_write_file"}));
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(asked, std::vector<std::string>{"qir_write_file"});
    json last = chat_requests().at(1)["messages"].back();
    EXPECT_EQ(last, (json{{"role", "user"},
                          {"content", "[User interrupt — the user sent a message while you were working. Read it, acknowledge it, and "
                                      "adjust your plan if needed.]\n\nAlso add a README"}}));
    EXPECT_TRUE(turn_interrupts::take_interrupts(CONVERSATION).empty());
}

TEST_F(LocalTurn, TheServersRefusalsEndTheTurnWithTheirSentences) {
    const struct {
        const char* what;
        std::string model;  // the stand-in knows only MODEL
        test::ScriptedReply reply;
        std::string error;
    } cases[] = {
        {"not pulled", "llama9:70b", {}, "The local model 'llama9:70b' isn't pulled. Download it in Settings → Local Engine."},
        {"a server error", MODEL, {500, "application/json", {"  {\"error\":\"llama runner process has terminated\"}\n"}, false, {}},
         "Ollama returned HTTP 500 Internal Server Error: {\"error\":\"llama runner process has terminated\"}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        clear_events();
        if (c.model == MODEL) server.push(c.reply);
        auto reply = chat_turn::run_turn(CONVERSATION, turn_id, chat_turn::TurnKind::Local, [&](std::stop_token stop) {
            return run_chat_turn_at(server.url(""), {{"user", "Hi", {}}}, {}, app, c.model, CONVERSATION, stop);
        });
        EXPECT_EQ(reply, fail(c.error));
        EXPECT_TRUE(named("chat-stream-done").empty());
    }
}

// A stream that goes wrong midway is no answer: the server's own error line, a line that is
// no chat record, a line that never ends, or a body that ends before its closing line each end
// the turn with a sentence after the text that came before, and no "chat-stream-done".
TEST_F(LocalTurn, AStreamThatBreaksOffEndsTheTurnWithASentence) {
    const std::string first = test::ollama_chat_lines({{.content = "Partial"}})[0];
    const std::string deep = std::string(1'000'000, '[') + std::string(1'000'000, ']');
    const struct {
        const char* what;
        test::ScriptedReply reply;
        std::string error;
    } cases[] = {
        {"the server's error", ndjson({first, R"({"error":"an error was encountered while running the model: unexpected EOF"})" "\n"}),
         "Ollama answered with an error: an error was encountered while running the model: unexpected EOF"},
        {"an endless line", {200, "application/x-ndjson", {first, R"({"message":{"content":")"}, false, std::string(1 << 20, 'a')},
         std::string(cloud_llm::STREAM_LINE_TOO_LONG)},
        {"a line nested a million deep", ndjson({first, R"({"done":false,"message":{"content":"x"},"context":)" + deep + "}\n"}),
         "Ollama sent a reply that could not be read: The JSON document is nested more than 512 levels deep."},
        {"a member of the wrong type", ndjson({first, R"({"message":{"content":7},"done":false})" "\n"}),
         "Ollama sent a reply that could not be read: invalid type: number, expected a string for `message.content`"},
        {"a line that is not JSON", ndjson({first, "data: {\"content\":\"x\"}\n"}),
         "Ollama sent a reply that could not be read: parse error at line 1, column 1: "},
        {"no closing line", ndjson({first}), "Stream read error: the reply ended before it was complete"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        clear_events();
        server.push(c.reply);
        auto reply = turn({});
        ASSERT_FALSE(reply);
        EXPECT_THAT(reply.error(), HasSubstr(c.error));
        auto streamed = named("chat-stream");
        ASSERT_EQ(streamed.size(), 1u);
        EXPECT_EQ(streamed[0]["content"], "Partial");
        EXPECT_TRUE(named("chat-stream-done").empty());
    }
}

// However many tool calls a reply asks for, in one line or over many, past the cap none of
// them runs or asks for approval, and the turn ends with the sentence.
TEST_F(LocalTurn, AReplyAskingForMoreToolCallsThanTheCapRunsNone) {
    std::vector<std::pair<std::string, json>> crowd(10'000, {"qir_get_plan", json::object()});
    std::vector<OllamaLine> one_each(cloud_llm::MAX_TOOL_CALLS_PER_REPLY + 1, OllamaLine{.tool_calls = {{"qir_write_file", json{{"path", "a"}}}}});
    const struct {
        const char* what;
        std::vector<OllamaLine> lines;
    } cases[] = {
        {"10,000 in one line", {OllamaLine{.tool_calls = crowd}}},
        {"one more than the cap, a line each", one_each},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        clear_events();
        server.push(ndjson(test::ollama_chat_lines(c.lines)));
        auto reply = turn(tools({"qir_get_plan", "qir_write_file"}));
        EXPECT_EQ(reply, fail(fmt::format(fmt::runtime(cloud_llm::TOO_MANY_TOOL_CALLS), cloud_llm::MAX_TOOL_CALLS_PER_REPLY)));
        EXPECT_TRUE(named("chat-tool-call").empty());
        EXPECT_TRUE(named("chat-stream-done").empty());
        EXPECT_TRUE(asked.empty());
    }
    EXPECT_EQ(chat_requests().size(), 2u) << "no request after either";
}

// 120 s without a piece of the reply fails with the memory sentence even after text came;
// a stream that keeps trickling is ended by the 600 s limit on the whole request.
TEST_F(LocalTurn, SilenceAndTheTotalLimitAreMeasuredOnTheProcessClock) {
    server.push({200, "application/x-ndjson", {test::ollama_chat_lines({{.content = "Thinking about it"}})[0]}, true, {}});
    auto silent = std::async(std::launch::async, [&] { return turn({}); });
    ASSERT_TRUE(server.wait_until_holding());
    for (int i = 0; i < 500 && named("chat-stream").empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    clock->advance(std::chrono::seconds(119));
    EXPECT_EQ(silent.wait_for(std::chrono::milliseconds(1500)), std::future_status::timeout);
    clock->advance(std::chrono::seconds(2));
    ASSERT_EQ(silent.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(silent.get(), fail(std::string(STOPPED_RESPONDING)));
    EXPECT_EQ(named("chat-stream").size(), 1u);
    EXPECT_TRUE(named("chat-stream-done").empty());
    server.release();

    server.push({200, "application/x-ndjson", {test::ollama_chat_lines({{.content = "Still"}})[0]}, false, "\n"});
    auto trickling = std::async(std::launch::async, [&] { return turn({}); });
    for (int i = 0; i < 500 && named("chat-stream").size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Never quiet for 120 s, yet never longer than 600 s in all.
    for (int seconds : {100, 100, 100, 100, 100, 99}) {
        clock->advance(std::chrono::seconds(seconds));
        ASSERT_EQ(trickling.wait_for(std::chrono::milliseconds(1200)), std::future_status::timeout) << [&] {
            auto ended = trickling.get();
            return ended ? std::string("(a reply)") : ended.error();
        }();
    }
    clock->advance(std::chrono::seconds(1));
    ASSERT_EQ(trickling.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto ended = trickling.get();
    ASSERT_FALSE(ended);
    EXPECT_TRUE(ended.error().starts_with("Stream read error: ")) << ended.error();
    EXPECT_TRUE(server.wait_until_client_closed());
}

// Before the reply begins only the total limit counts: a model that loads for minutes is
// waited for, and a request that gets no reply at all fails as one that could not be sent.
TEST_F(LocalTurn, TheWaitForTheReplyIsBoundOnlyByTheTotalLimit) {
    test::LogCapture log;
    test::ScriptedReply late = ndjson(test::ollama_chat_lines({{.content = "Late."}}));
    late.hold_reply = true;
    server.push(late);
    auto waiting = std::async(std::launch::async, [&] { return turn({}); });
    ASSERT_TRUE(server.wait_until_holding());
    clock->advance(std::chrono::seconds(300));
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(1500)), std::future_status::timeout) << "no idle limit before the reply";
    clock->advance(std::chrono::seconds(300));
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto ended = waiting.get();
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error(), "Ollama stream request failed: operation timed out after 600 seconds");
    EXPECT_THAT(log.text(), HasSubstr("[ollama] chat request failed: operation timed out after 600 seconds"));
    server.release();
}

// The turn holds the pieces of one network read to write them to an event stream at once,
// and writes them before it waits for more: a server that pauses after two pieces has them
// shown on the page while it pauses.
TEST_F(LocalTurn, PiecesReachAnEventStreamBeforeTheTurnWaitsForMore) {
    shell::EventFanout fanout(app.events(), shell::FanoutLimits{});
    int sockets[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets), 0);
    auto subscriber = fanout.subscribe_socket([] {}, sockets[0]);
    subscriber->written();
    auto lines = test::ollama_chat_lines({{.content = "Hel"}, {.content = "lo"}});
    server.push({200, "application/x-ndjson", {lines[0] + lines[1]}, true, {}});
    auto running = std::async(std::launch::async, [&] { return turn({}); });

    std::string page;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (page.find("\"lo\"") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd readable{sockets[1], POLLIN, 0};
        if (::poll(&readable, 1, 100) != 1) continue;
        char chunk[4096];
        const ssize_t n = ::read(sockets[1], chunk, sizeof chunk);
        if (n > 0) page.append(chunk, static_cast<std::size_t>(n));
    }
    EXPECT_THAT(page, HasSubstr(R"(data: {"content":"Hel","conversation_id":"conv-local","done":false})"));
    EXPECT_THAT(page, HasSubstr(R"(data: {"content":"lo","conversation_id":"conv-local","done":false})"));
    EXPECT_EQ(running.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "shown while the turn still waits";

    EXPECT_TRUE(chat_turn::stop_turn(CONVERSATION, turn_id).ended_run);
    ASSERT_EQ(running.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(running.get(), fail("Stopped."));
    fanout.unsubscribe(subscriber);
    ::close(sockets[0]);
    ::close(sockets[1]);
}

TEST_F(LocalTurn, AStopMidStreamClosesTheConnectionAndSendsNoEnd) {
    server.push({200, "application/x-ndjson", {test::ollama_chat_lines({{.content = "Partial"}})[0]}, true, {}});
    auto running = std::async(std::launch::async, [&] { return turn({}); });
    ASSERT_TRUE(server.wait_until_holding());
    EXPECT_TRUE(chat_turn::stop_turn(CONVERSATION, turn_id).ended_run);
    ASSERT_EQ(running.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(running.get(), fail("Stopped."));
    EXPECT_TRUE(server.wait_until_client_closed());
    EXPECT_TRUE(named("chat-stream-done").empty());
}

// Screenshots from a real MCP server: up to 4,500,000 base64 characters the model gets the
// image in a follow-up message; one more and it gets a sentence with the size.
TEST_F(LocalTurn, AScreenshotGoesToTheModelUpToItsLimit) {
    if (!std::filesystem::exists(test::scripted_server())) GTEST_SKIP() << "tests/peers/mcp is not installed (scripts/setup.sh)";
    auto mcp_state = app.state().manage(std::make_shared<mcp::McpState>());
    mcp::McpServerConfig config;
    config.id = config.name = "scripted";
    config.transport = "stdio";
    config.command = "node";
    config.args = {test::scripted_server().string(), "stdio"};
    auto live = mcp::connect_server(app, config);
    ASSERT_TRUE(live) << live.error();
    (void)mcp::insert_live_server(*mcp_state, "scripted", std::move(*live));  // the map was empty

    for (std::size_t size : {std::size_t{4'500'000}, std::size_t{4'500'001}}) {
        SCOPED_TRACE(size);
        server.push(ndjson(test::ollama_chat_lines({{.tool_calls = {{"screenshot", json{{"size", size}}}}}})));
        server.push(ndjson(test::ollama_chat_lines({{.content = "Seen."}})));
        std::size_t before = chat_requests().size();
        auto reply = turn({});
        ASSERT_TRUE(reply) << reply.error();
        json messages = chat_requests().at(before + 1)["messages"];
        if (size == 4'500'000) {
            ASSERT_GE(messages.size(), 2u);
            EXPECT_EQ(messages[messages.size() - 2], (json{{"role", "tool"}, {"content", "Screenshot captured — see the image."}}));
            const json& follow = messages.back();
            EXPECT_EQ(follow["content"], "Here is the screenshot you requested.");
            EXPECT_EQ(follow["images"].at(0).get<std::string>(), std::string(size, 'A'));
        } else {
            EXPECT_EQ(messages.back(), (json{{"role", "tool"},
                                             {"content", "A screenshot was captured but is too large to send (4394 KB). Capture a smaller "
                                                         "region or describe what you need."}}));
        }
    }
    test::stop_live_servers(*mcp_state);
}

}  // namespace
}  // namespace qir::ollama::chat_test
