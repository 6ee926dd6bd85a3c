// The model's desktop tools in one hosted chat turn of the real program: the pointer moves,
// text is typed, the screenshot reaches the next request as an image, and a local address
// is refused to the model.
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

TEST(OperatorChatProcess, DesktopToolsRunInAHostedTurn) {
    auto xvfb = test::Xvfb::start("800x600x24");
    ASSERT_TRUE(xvfb) << xvfb.error();
    const std::string display = (*xvfb)->display();
    test::TempDir dir;
    test::KeyringSession keyring{dir.path() / "home"};
    ASSERT_EQ(keyring.failure(), "");
    test::FakeLlmServer server;

    auto env = keyring.client_env();
    env["VAULT_ITEM"] = json{{"cloud.anthropic.api_key", "sk-ant-operator-key-0123456789"}}.dump();
    auto stored = test::run_program(
        {"sh", "-c", "printf %s \"$VAULT_ITEM\" | secret-tool store --label='QIR Desktop' service qir-desktop account vault"}, env);
    ASSERT_EQ(stored.status, 0) << stored.errors;
    const auto home = dir.path() / "home";
    const auto data_dir = home / "data" / "com.torvan.qirdesktop";
    std::filesystem::create_directories(data_dir);
    test::write_file(data_dir / "settings.json", json{{"cloud_anthropic_base_url", server.url("/v1/messages")}}.dump());

    server.push({.chunks = test::anthropic_tool_stream(
                     "Acting.", {test::ScriptedToolCall{"toolu_m", "qir_move_mouse", {"{\"x\": 321, \"y\": 234}"}},
                                 test::ScriptedToolCall{"toolu_t", "qir_type_text", {"{\"text\": \"hé\"}"}},
                                 test::ScriptedToolCall{"toolu_s", "qir_screenshot", {"{}"}}})});
    server.push({.chunks = test::anthropic_tool_stream(
                     "Opening.", {test::ScriptedToolCall{"toolu_o", "qir_open_url", {"{\"url\": \"http://127.0.0.1:8080/admin\"}"}}})});
    server.push({.chunks = test::anthropic_text_stream({" Done."}, 400, 6)});

    test::AppProcess app(home, {}, std::string{},
                         test::Launch{.env = {"DBUS_SESSION_BUS_ADDRESS=" + keyring.bus_address(), "DISPLAY=" + display}});
    ASSERT_TRUE(app.wait_ready()) << app.output();
    test::EventStream events(app.port(), app.key());

    json args{{"message", "Use the desktop"}, {"conversationId", "conv-operator"}, {"history", json::array()},
              {"siteDomain", ""},             {"siteProducts", json::array()},    {"turnId", "turn-operator-1"},
              {"attachments", json::array()}, {"providerId", "anthropic"}};
    auto answered = std::async(std::launch::async, [&] { return app.invoke("chat_cloud", args.dump()); });

    // The acting tools ask the owner first, one request at a time.
    for (std::size_t n = 1; n <= 3; ++n) {
        auto requested = events.wait_for("approval-requested", n);
        ASSERT_EQ(requested.size(), n) << app.output();
        auto approved = app.invoke("approve_action", json{{"actionId", requested.back()["id"]}}.dump());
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
    app.terminate();
    app.wait_exit();
}

}  // namespace
}  // namespace qir
