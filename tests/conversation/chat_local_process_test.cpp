// Local chat turns through the real program in --headless mode, in a network namespace of the
// test's own: there the stand-in Ollama server listens on the real address, 127.0.0.1:11434,
// and the program meets it as it would meet Ollama. A tool step runs on the real
// server-everything (npm) through QIR's catalogue runner.
#include "support/app_process.hpp"
#include "support/event_stream.hpp"
#include "support/fake_llm_server.hpp"
#include "support/inside.hpp"
#include "support/mcp_peers.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <future>

namespace qir::chat_local_process_test {
namespace {

using ::testing::HasSubstr;
using nlohmann::json;

constexpr const char* SUITE = "DISABLED_ChatLocalInside";
constexpr int OLLAMA_PORT = 11434;
constexpr const char* IMAGE = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";

TEST(ChatLocalProcess, TurnsMeetTheOllamaPortInANetworkOfTheirOwn) {
    if (!std::filesystem::exists(test::everything_server())) GTEST_SKIP() << "tests/peers/mcp is not installed (scripts/setup.sh)";
    auto run = test::run_inside_own_network(SUITE);
    EXPECT_EQ(test::check_inside_run(run, 2), "");
}

class DISABLED_ChatLocalInside : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::inside(SUITE)) GTEST_SKIP() << "runs inside ChatLocalProcess's network namespace";
        ASSERT_TRUE(test::loopback_up()) << std::strerror(errno);
        const auto data_dir = home() / "data" / "com.torvan.qirdesktop";
        std::filesystem::create_directories(data_dir);
        std::filesystem::create_directories(work());
        // server-everything is a configured server, and its tools are in the catalogue, as
        // after an earlier run: the model reaches it through the catalogue runner.
        json servers{{"mcpServers", json::array({json{{"id", "everything"},
                                                      {"name", "Everything"},
                                                      {"enabled", true},
                                                      {"transport", "stdio"},
                                                      {"command", "node"},
                                                      {"args", json::array({test::everything_server().string(), "stdio"})}}})}};
        test::write_file(data_dir / "settings.json", json{{"qir_settings", servers.dump()}, {"workspace_path", work().string()}}.dump());
        json echo{{"name", "echo"},
                  {"description", "Echoes back the input string"},
                  {"input_schema", {{"type", "object"}, {"properties", {{"message", {{"type", "string"}}}}}, {"required", {"message"}}}}};
        test::write_file(data_dir / "mcp-tool-catalog.json", json{{"version", 1}, {"servers", {{"everything", json::array({echo})}}}}.dump());
    }

    std::filesystem::path home() const { return dir.path() / "home"; }
    std::filesystem::path work() const { return dir.path() / "work"; }

    static json args(const std::string& conversation, const std::string& message, json extra = json::object()) {
        json out{{"message", message},   {"conversationId", conversation}, {"history", json::array()},
                 {"siteDomain", ""},     {"siteProducts", json::array()},  {"attachments", json::array()}};
        out.update(extra);
        return out;
    }

    test::TempDir dir;
};

TEST_F(DISABLED_ChatLocalInside, AWholeTurnWithAToolStepStreamsAndEndsOnce) {
    test::AppProcess app(home());
    ASSERT_TRUE(app.wait_ready()) << app.output();
    test::EventStream events(app.port(), app.key());

    // Nothing listens on the Ollama port yet.
    auto off = app.invoke("chat_local", args("conv-off", "Hello").dump());
    EXPECT_NE(off.status, 200);
    EXPECT_EQ(off.json(), "Ollama is not running.");

    test::FakeLlmServer ollama(OLLAMA_PORT);
    ollama.serve_ollama({test::OllamaModel{.name = "qwen3.5:9b"}});
    json call{{"tool", "echo"}, {"arguments", {{"message", "hi from the model"}}}};
    ollama.push({200, "application/x-ndjson",
                 test::ollama_chat_lines({{.thinking = "I should echo."}, {.content = "Echoing."}, {.tool_calls = {{"qir_run_tool", call}}}}),
                 false, {}});
    ollama.push({200, "application/x-ndjson", test::ollama_chat_lines({{.content = " Done."}}), false, {}});

    json history = json::array({json{{"role", "user"}, {"content", "Earlier question"}, {"engine", "local"}},
                                json{{"role", "assistant"}, {"content", "Earlier answer"}, {"engine", "local"}}});
    json image{{"type", "image"}, {"media_type", "image/png"}, {"data", IMAGE}, {"name", "dot.png"}};
    auto answer = app.invoke("chat_local", args("conv-tool", "Echo it", {{"history", history}, {"attachments", json::array({image})}, {"turnId", "t-1"}}).dump());
    ASSERT_EQ(answer.status, 200) << answer.body << app.output();
    EXPECT_EQ(answer.json(), "Echoing. Done.");

    ASSERT_TRUE(events.wait_for_in("conv-tool", "chat-stream-done"));
    auto seen = events.of("conv-tool");
    std::vector<std::string> names;
    for (const auto& e : seen) names.push_back(e.first);
    EXPECT_EQ(names, (std::vector<std::string>{"chat-thinking", "chat-stream", "chat-tool-call", "chat-tool-result", "chat-stream", "chat-stream-done"}));
    EXPECT_EQ(seen[0].second["thinking"], "I should echo.");
    EXPECT_EQ(seen[2].second["tool_name"], "qir_run_tool");
    EXPECT_EQ(seen[2].second["input"], call);
    EXPECT_EQ(seen[3].second["is_error"], false);
    EXPECT_THAT(seen[3].second["result"].get<std::string>(), HasSubstr("Echo: hi from the model"));
    EXPECT_EQ(seen[5].second["full_content"], "Echoing. Done.");

    auto requests = ollama.requests();
    std::vector<json> chats;
    for (const auto& r : requests)
        if (r.path == "/api/chat") chats.push_back(r.json());
    ASSERT_EQ(chats.size(), 2u);
    const json& first = chats[0];
    EXPECT_EQ(first["model"], "qwen3.5:9b");
    EXPECT_EQ(first["stream"], true);
    EXPECT_FALSE(first["tools"].empty());
    const json& sent = first["messages"];
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0]["role"], "system");
    EXPECT_EQ(sent[1], (json{{"role", "user"}, {"content", "Earlier question"}}));
    EXPECT_EQ(sent[2], (json{{"role", "assistant"}, {"content", "Earlier answer"}}));
    EXPECT_EQ(sent[3], (json{{"role", "user"}, {"content", "Echo it"}, {"images", {IMAGE}}}));
    const json& back = chats[1]["messages"].back();
    EXPECT_EQ(back["role"], "tool");
    std::string fenced = back["content"];
    EXPECT_TRUE(fenced.starts_with("<<<UNTRUSTED_DATA source=\"tool:qir_run_tool\">>>")) << fenced;
    EXPECT_THAT(fenced, HasSubstr("Echo: hi from the model"));

    // A minimal turn offers no tools.
    ollama.push({200, "application/x-ndjson", test::ollama_chat_lines({{.content = "Short."}}), false, {}});
    auto minimal = app.invoke("chat_local", args("conv-minimal", "Quick one", {{"minimal", true}}).dump());
    ASSERT_EQ(minimal.status, 200) << minimal.body;
    EXPECT_FALSE(ollama.requests().back().json().contains("tools"));
    app.terminate();
    EXPECT_EQ(app.wait_exit(), 0);
}

TEST_F(DISABLED_ChatLocalInside, StoppedTurnsAreRefusedOrEndedWithoutTheirEnd) {
    test::AppProcess app(home());
    ASSERT_TRUE(app.wait_ready()) << app.output();
    test::EventStream events(app.port(), app.key());
    test::FakeLlmServer ollama(OLLAMA_PORT);
    ollama.serve_ollama({test::OllamaModel{.name = "qwen3.5:9b"}});

    // Stopped before it began: refused, and nothing is asked of the model.
    auto stopped = app.invoke("stop_chat_turn", json{{"conversationId", "conv-stop"}, {"turnId", "t-early"}}.dump());
    ASSERT_EQ(stopped.status, 200) << stopped.body;
    auto refused = app.invoke("chat_local", args("conv-stop", "Hello", {{"turnId", "t-early"}}).dump());
    EXPECT_NE(refused.status, 200);
    EXPECT_EQ(refused.json(), "This turn was stopped before it started.");
    // The start-up's status probe (GET /api/tags) may reach the server at any time; a chat request may not.
    auto chat_requests = ollama.requests();
    std::erase_if(chat_requests, [](const test::RecordedRequest& request) { return request.path != "/api/chat"; });
    EXPECT_TRUE(chat_requests.empty());

    // Stopped while the model streams: the connection is closed and the turn never ends.
    ollama.push({200, "application/x-ndjson", {test::ollama_chat_lines({{.content = "Part"}})[0]}, true, {}});
    auto running = std::async(std::launch::async, [&] { return app.invoke("chat_local", args("conv-stop", "Go on", {{"turnId", "t-mid"}}).dump()); });
    ASSERT_TRUE(ollama.wait_until_holding(std::chrono::seconds(30)));
    ASSERT_TRUE(events.wait_for_in("conv-stop", "chat-stream"));
    auto stop = app.invoke("stop_chat_turn", json{{"conversationId", "conv-stop"}, {"turnId", "t-mid"}}.dump());
    ASSERT_EQ(stop.status, 200) << stop.body;
    EXPECT_TRUE(ollama.wait_until_client_closed(std::chrono::seconds(30)));
    ASSERT_EQ(running.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_NE(running.get().status, 200);
    for (const auto& e : events.of("conv-stop")) EXPECT_NE(e.first, "chat-stream-done");
    app.terminate();
    EXPECT_EQ(app.wait_exit(), 0);
}

}  // namespace
}  // namespace qir::chat_local_process_test
