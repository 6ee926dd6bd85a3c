// The model's desktop tools in one hosted chat turn of the real program: the pointer moves,
// text is typed, the screenshot reaches the next request as an image, a local address is
// refused to the model, and a wait for an element ends when the turn is stopped.
#include "support/app_process.hpp"
#include "support/event_stream.hpp"
#include "support/fake_llm_server.hpp"
#include "support/keyring_session.hpp"
#include "support/line_peer.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <future>

namespace qir {
namespace {

using nlohmann::json;

// The real program headless on an X display, with an Anthropic key in the keyring of a private
// session bus and the provider's address on the loopback stand-in.
class OperatorChatProcess : public ::testing::Test {
protected:
    void SetUp() override {
        auto display = test::Xvfb::start("800x600x24");
        ASSERT_TRUE(display) << display.error();
        xvfb = std::move(*display);
        ASSERT_EQ(keyring.failure(), "");
        ASSERT_EQ(keyring.store_vault(json{{"cloud.anthropic.api_key", "sk-ant-operator-key-0123456789"}}.dump()), "");
        const auto data_dir = home / "data" / "com.torvan.qirdesktop";
        std::filesystem::create_directories(data_dir);
        test::write_file(data_dir / "settings.json", json{{"cloud_anthropic_base_url", server.url("/v1/messages")}}.dump());
    }

    void start_app() {
        app = std::make_unique<test::AppProcess>(
            home, std::vector<std::string>{}, std::string{},
            test::Launch{.env = {"DBUS_SESSION_BUS_ADDRESS=" + keyring.bus_address(), "DISPLAY=" + xvfb->display()}});
        ASSERT_TRUE(app->wait_ready()) << app->output();
        events = std::make_unique<test::EventStream>(app->port(), app->key());
    }

    // A hosted chat turn as the interface starts it.
    static json turn_args(const std::string& conversation, const std::string& turn_id, const std::string& message) {
        return json{{"message", message},           {"conversationId", conversation}, {"history", json::array()},
                    {"siteDomain", ""},             {"siteProducts", json::array()},  {"turnId", turn_id},
                    {"attachments", json::array()}, {"providerId", "anthropic"}};
    }

    std::unique_ptr<test::Xvfb> xvfb;
    test::TempDir dir;
    const std::filesystem::path home = dir.path() / "home";
    test::KeyringSession keyring{home};
    test::FakeLlmServer server;
    std::unique_ptr<test::AppProcess> app;
    std::unique_ptr<test::EventStream> events;
};

TEST_F(OperatorChatProcess, DesktopToolsRunInAHostedTurn) {
    const std::string display = xvfb->display();
    server.push({.chunks = test::anthropic_tool_stream(
                     "Acting.", {test::ScriptedToolCall{"toolu_m", "qir_move_mouse", {"{\"x\": 321, \"y\": 234}"}},
                                 test::ScriptedToolCall{"toolu_t", "qir_type_text", {"{\"text\": \"hé\"}"}},
                                 test::ScriptedToolCall{"toolu_s", "qir_screenshot", {"{}"}}})});
    server.push({.chunks = test::anthropic_tool_stream(
                     "Opening.", {test::ScriptedToolCall{"toolu_o", "qir_open_url", {"{\"url\": \"http://127.0.0.1:8080/admin\"}"}}})});
    server.push({.chunks = test::anthropic_text_stream({" Done."}, 400, 6)});
    start_app();

    json args = turn_args("conv-operator", "turn-operator-1", "Use the desktop");
    auto answered = std::async(std::launch::async, [&] { return app->invoke("chat_cloud", args.dump()); });

    // The acting tools ask the owner first, one request at a time.
    for (std::size_t n = 1; n <= 3; ++n) {
        auto requested = events->wait_for("approval-requested", n);
        ASSERT_EQ(requested.size(), n) << app->output();
        auto approved = app->invoke("approve_action", json{{"actionId", requested.back()["id"]}}.dump());
        ASSERT_EQ(approved.status, 200) << approved.body;
    }

    ASSERT_EQ(answered.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    auto reply = answered.get();
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.json(), "Acting.\n\nOpening. Done.");

    auto located = test::run_program({"xdotool", "getmouselocation"}, {{"DISPLAY", display}});
    EXPECT_EQ(located.output.substr(0, 12), "x:321 y:234 ");

    ASSERT_EQ(server.request_count(), 3u);
    json results = server.requests()[1].json()["messages"].back()["content"];
    ASSERT_EQ(results.size(), 3u) << results;
    EXPECT_NE(results[0]["content"].get<std::string>().find("Moved the mouse to (321, 234)"), std::string::npos) << results[0];
    EXPECT_NE(results[1]["content"].get<std::string>().find("Typed 2 characters"), std::string::npos) << results[1];
    const json& image = results[2]["content"][0];
    EXPECT_EQ(image["type"], "image");
    EXPECT_EQ(image["source"]["media_type"], "image/png");
    EXPECT_TRUE(image["source"]["data"].get<std::string>().starts_with("iVBORw0KGgo")) << "a PNG";

    json refused = server.requests()[2].json()["messages"].back()["content"][0];
    EXPECT_EQ(refused["is_error"], true) << refused;
    EXPECT_NE(refused["content"].get<std::string>().find(
                  "Refusing to open 127.0.0.1: loopback, private and local-network addresses are not opened for the model"),
              std::string::npos)
        << refused;
    app->terminate();
    app->wait_exit();
}

// The mend for a wait that held its thread for as long as the model asked: a limit of 10^15 ms
// overflowed the deadline (and timed out at once), one of 10^7 ms outlived Stop by hours. Both
// wait (no element ever matches here) until the turn is stopped, and the stop ends them.
TEST_F(OperatorChatProcess, StopEndsAWaitForAnElementWhateverItsLimit) {
    start_app();
    for (const char* limit : {"1000000000000000", "10000000"}) {
        SCOPED_TRACE(limit);
        const std::string conversation = std::string("conv-wait-") + limit, turn = std::string("turn-wait-") + limit;
        server.push({.chunks = test::anthropic_tool_stream(
                         "Waiting.", {test::ScriptedToolCall{
                                         "toolu_w", "ui_wait_for", {std::string("{\"role\": \"dialog\", \"text\": \"never\", \"timeout_ms\": ") + limit + "}"}}})});
        const std::size_t requests_before = server.request_count();
        auto answered = std::async(std::launch::async, [&] { return app->invoke("chat_cloud", turn_args(conversation, turn, "Wait for it").dump()); });
        ASSERT_TRUE(events->wait_for_in(conversation, "chat-tool-call"));
        auto stopped = app->invoke("stop_chat_turn", json{{"conversationId", conversation}, {"turnId", turn}}.dump());
        ASSERT_EQ(stopped.status, 200) << stopped.body;
        EXPECT_EQ(stopped.json()["endedRun"], true);
        // Well inside the one-minute cap: only the stop can have ended it.
        ASSERT_EQ(answered.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        auto reply = answered.get();
        EXPECT_NE(reply.status, 200) << reply.body;
        EXPECT_EQ(server.request_count(), requests_before + 1) << "the wait's result never went back to the model";
        for (const auto& [name, payload] : events->of(conversation)) {
            EXPECT_NE(name, "chat-stream-done");
            if (name == "chat-tool-result") {
                EXPECT_EQ(payload["result"], "Error: Stopped.") << payload;
            }
        }
    }
    app->terminate();
    app->wait_exit();
}

}  // namespace
}  // namespace qir
