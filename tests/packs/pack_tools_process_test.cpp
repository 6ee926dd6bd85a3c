// A model builds a skill pack in one hosted turn of the real program (--headless, its key in a
// private gnome-keyring, the Anthropic API a loopback stand-in): it creates the pack, adds a
// procedure, pins the pack and tries a context file named "../x". Each call is approved
// through the bridge; the pack then has the procedure, one version and the pin, and the
// context file is refused without anything being written.
#include "support/app_process.hpp"
#include "support/event_stream.hpp"
#include "support/fake_llm_server.hpp"
#include "support/keyring_session.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <future>

namespace qir {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using nlohmann::json;

constexpr const char* PACK_TURN_KEY = "sk-ant-process-key-0123456789";

// One tool call whose input streams in two pieces.
std::vector<std::string> one_tool_call(const std::string& id, const std::string& tool, const json& input) {
    std::string text = input.dump();
    std::size_t cut = text.size() / 2;
    return test::anthropic_tool_stream("", {test::ScriptedToolCall{id, tool, {text.substr(0, cut), text.substr(cut)}}});
}

// The text of the tool result that the request after a call carries back to the model.
std::string tool_result_sent(const test::FakeLlmServer& server, std::size_t request) {
    json body = server.requests()[request].json();
    return body["messages"].back()["content"][0]["content"].get<std::string>();
}

TEST(PackToolsProcess, AModelBuildsAndPinsAPackThroughApprovedCalls) {
    test::TempDir dir;
    test::KeyringSession keyring{dir.path() / "home"};
    ASSERT_EQ(keyring.failure(), "");
    ASSERT_EQ(keyring.store_vault(json{{"cloud.anthropic.api_key", PACK_TURN_KEY}}.dump()), "");
    test::FakeLlmServer server;

    const auto home = dir.path() / "home";
    const auto data_dir = home / "data" / "com.torvan.qirdesktop";
    fs::create_directories(data_dir);
    test::write_file(data_dir / "settings.json", json{{"cloud_anthropic_base_url", server.url("/v1/messages")}}.dump());

    const json procedure = {{"id", "send"},
                            {"name", "Send invoices"},
                            {"description", "Sends the month's invoices"},
                            {"trigger", "send invoices"},
                            {"steps", json::array({{{"action", "notify"}, {"description", "Tell the team"}}})}};
    const std::vector<std::pair<std::string, json>> script{
        {"qir_create_skill_pack", {{"name", "Invoice Helper"}, {"description", "Bills and reminders"}}},
        {"qir_add_skill_procedure", {{"pack_id", "invoice-helper"}, {"procedure", procedure}}},
        {"qir_load_skill_pack", {{"pack_id", "invoice-helper"}}},
        {"qir_add_skill_context", {{"pack_id", "invoice-helper"}, {"filename", "../x"}, {"content", "escaped"}}},
    };
    for (std::size_t i = 0; i < script.size(); ++i)
        server.push({.chunks = one_tool_call("toolu_" + std::to_string(i), script[i].first, script[i].second)});
    server.push({.chunks = test::anthropic_text_stream({"The pack is ready."}, 400, 6)});

    test::AppProcess app(home, {}, std::string{}, test::Launch{.env = {"DBUS_SESSION_BUS_ADDRESS=" + keyring.bus_address()}});
    ASSERT_TRUE(app.wait_ready()) << app.output();
    test::EventStream events(app.port(), app.key());

    json args{{"message", "Build me a pack for invoices"},
              {"conversationId", "conv-packs"},
              {"history", json::array()},
              {"siteDomain", ""},
              {"siteProducts", json::array()},
              {"turnId", "turn-packs-1"},
              {"attachments", json::array()},
              {"providerId", "anthropic"}};
    auto answered = std::async(std::launch::async, [&] { return app.invoke("chat_cloud", args.dump()); });

    for (std::size_t i = 0; i < script.size(); ++i) {
        auto requested = events.wait_for("approval-requested", i + 1);
        ASSERT_EQ(requested.size(), i + 1) << app.output();
        EXPECT_EQ(requested[i]["tool_name"], script[i].first);
        auto approved = app.invoke("approve_action", json{{"actionId", requested[i]["id"]}}.dump());
        ASSERT_EQ(approved.status, 200) << approved.body;
    }
    ASSERT_EQ(answered.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    auto reply = answered.get();
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.json(), "The pack is ready.");

    ASSERT_EQ(server.request_count(), 5u);
    EXPECT_THAT(tool_result_sent(server, 1), HasSubstr("Created skill pack 'Invoice Helper' with ID: invoice-helper"));
    EXPECT_THAT(tool_result_sent(server, 2), HasSubstr("Added procedure 'send' to skill pack 'invoice-helper'."));
    EXPECT_THAT(tool_result_sent(server, 3), HasSubstr("Loaded skill pack 'invoice-helper'."));
    EXPECT_THAT(tool_result_sent(server, 4), HasSubstr("Invalid filename"));
    auto results = events.wait_for("chat-tool-result", 4);
    ASSERT_EQ(results.size(), 4u);
    EXPECT_EQ(results[3]["is_error"], true);

    auto pack = app.invoke("skill_load_pack", R"({"packId":"invoice-helper"})");
    ASSERT_EQ(pack.status, 200) << pack.body;
    json content = pack.json();
    ASSERT_EQ(content["procedures"].size(), 1u);
    EXPECT_EQ(content["procedures"][0]["trigger"], "send invoices");
    EXPECT_EQ(content["manifest"]["procedure_count"], 1);
    EXPECT_TRUE(content["context_files"].empty());
    auto versions = app.invoke("list_pack_versions", R"({"packId":"invoice-helper"})");
    ASSERT_EQ(versions.status, 200) << versions.body;
    ASSERT_EQ(versions.json().size(), 1u);
    EXPECT_EQ(versions.json()[0]["version_num"], 1);
    EXPECT_EQ(app.invoke("skill_get_loaded_packs").json(), json::array({"invoice-helper"}));

    const fs::path packs = data_dir / "skill-packs";
    EXPECT_FALSE(fs::exists(packs / "x"));
    EXPECT_FALSE(fs::exists(packs / "invoice-helper" / "x"));
    EXPECT_TRUE(fs::is_empty(packs / "invoice-helper" / "context"));
    app.terminate();
    app.wait_exit();
}

}  // namespace
}  // namespace qir
