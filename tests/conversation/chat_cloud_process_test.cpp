// One hosted chat turn through the real program in --headless mode: its key in a private
// gnome-keyring, the model API a loopback stand-in. The model asks to write a file; the
// request reaches /events as "approval-requested", is approved through the bridge, the file
// is written inside the workspace, the next request carries the fenced result, and the turn
// ends with "chat-stream-done" and the cost.
#include "support/app_process.hpp"
#include "support/event_stream.hpp"
#include "support/fake_llm_server.hpp"
#include "support/keyring_session.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <future>

namespace qir {
namespace {

using ::testing::HasSubstr;
using nlohmann::json;

constexpr const char* PROCESS_KEY = "sk-ant-process-key-0123456789";

using test::EventStream;

TEST(ChatCloudProcess, AToolCallIsApprovedThroughTheBridgeAndTheTurnEnds) {
    test::TempDir dir;
    test::KeyringSession keyring{dir.path() / "home"};
    ASSERT_EQ(keyring.failure(), "");
    test::FakeLlmServer server;

    auto env = keyring.client_env();
    env["VAULT_ITEM"] = json{{"cloud.anthropic.api_key", PROCESS_KEY}}.dump();
    auto stored = test::run_program(
        {"sh", "-c", "printf %s \"$VAULT_ITEM\" | secret-tool store --label='QIR Desktop' service qir-desktop account vault"}, env);
    ASSERT_EQ(stored.status, 0) << stored.errors;

    const auto home = dir.path() / "home";
    const auto data_dir = home / "data" / "com.torvan.qirdesktop";
    const auto work = dir.path() / "work";
    std::filesystem::create_directories(data_dir);
    std::filesystem::create_directories(work);
    // The model address is a protected setting: in place before the start, as after an owner-approved change.
    test::write_file(data_dir / "settings.json",
                     json{{"cloud_anthropic_base_url", server.url("/v1/messages")}, {"workspace_path", work.string()}}.dump());

    const std::string target = (work / "out" / "report.md").string();
    server.push({.chunks = test::anthropic_tool_stream(
                     "Writing the report.",
                     {test::ScriptedToolCall{"toolu_p", "qir_write_file", {"{\"path\": \"" + target.substr(0, 8), target.substr(8) + "\", ", "\"content\": \"# Report\"}"}}})});
    server.push({.chunks = test::anthropic_text_stream({" It is saved."}, 400, 6)});

    test::AppProcess app(home, {}, std::string{}, test::Launch{.env = {"DBUS_SESSION_BUS_ADDRESS=" + keyring.bus_address()}});
    ASSERT_TRUE(app.wait_ready()) << app.output();
    EventStream events(app.port(), app.key());

    json args{{"message", "Write the report"},
              {"conversationId", "conv-process"},
              {"history", json::array()},
              {"siteDomain", ""},
              {"siteProducts", json::array()},
              {"turnId", "turn-process-1"},
              {"attachments", json::array()},
              {"providerId", "anthropic"}};
    auto answered = std::async(std::launch::async, [&] { return app.invoke("chat_cloud", args.dump()); });

    auto requested = events.wait_for("approval-requested");
    ASSERT_EQ(requested.size(), 1u) << app.output();
    EXPECT_EQ(requested[0]["tool_name"], "qir_write_file");
    EXPECT_EQ(requested[0]["conversation_id"], "conv-process");
    EXPECT_EQ(requested[0]["input"], (json{{"path", target}, {"content", "# Report"}}));
    EXPECT_FALSE(std::filesystem::exists(target)) << "nothing runs before the approval";

    auto approved = app.invoke("approve_action", json{{"actionId", requested[0]["id"]}}.dump());
    ASSERT_EQ(approved.status, 200) << approved.body;

    ASSERT_EQ(answered.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    auto reply = answered.get();
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.json(), "Writing the report. It is saved.");
    EXPECT_EQ(test::read_file(target), "# Report");

    ASSERT_EQ(server.request_count(), 2u);
    json first = server.requests()[0].json();
    EXPECT_THAT(first["system"].get<std::string>(), HasSubstr(work.string())) << "the prompt names the folders";
    EXPECT_FALSE(first["tools"].empty());
    json result = server.requests()[1].json()["messages"].back()["content"][0];
    EXPECT_EQ(result["tool_use_id"], "toolu_p");
    EXPECT_TRUE(result["content"].get<std::string>().starts_with("<<<UNTRUSTED_DATA source=\"tool:qir_write_file\">>>")) << result;

    auto done = events.wait_for("chat-stream-done");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0], (json{{"conversation_id", "conv-process"}, {"full_content", "Writing the report. It is saved."}}));
    EXPECT_EQ(events.wait_for("cost-updated", 2).size(), 2u);
    auto results = events.named("chat-tool-result");
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0]["is_error"], false);
    app.terminate();
    app.wait_exit();
}

}  // namespace
}  // namespace qir
