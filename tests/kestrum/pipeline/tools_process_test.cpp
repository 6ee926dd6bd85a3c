// The pipeline tools in one hosted turn of the real program (--headless, its key in a private
// gnome-keyring, the Anthropic API a loopback stand-in), with a fake `kestrum` and machine
// profile in a temporary home folder: the status comes back fenced as untrusted data, and a
// ticket run asks for approval, then runs the fake once as a background task.
#include "support/app_process.hpp"
#include "support/event_stream.hpp"
#include "support/fake_llm_server.hpp"
#include "support/keyring_session.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <future>
#include <thread>

namespace qir {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using nlohmann::json;

std::vector<std::string> one_tool_call(const std::string& id, const std::string& tool, const json& input) {
    return test::anthropic_tool_stream("", {test::ScriptedToolCall{id, tool, {input.dump()}}});
}

std::string tool_result_sent(const test::FakeLlmServer& server, std::size_t request) {
    json body = server.requests()[request].json();
    return body["messages"].back()["content"][0]["content"].get<std::string>();
}

TEST(KestrumToolsProcess, StatusIsFencedAndAnApprovedTicketRunStartsOneJob) {
    test::TempDir dir;
    const fs::path home = dir.path() / "home";
    test::KeyringSession keyring{home};
    ASSERT_EQ(keyring.failure(), "");
    ASSERT_EQ(keyring.store_vault(json{{"cloud.anthropic.api_key", "sk-ant-process-key-0123456789"}}.dump()), "");
    test::FakeLlmServer server;

    const fs::path granted = fs::canonical(dir.folder("granted"));
    const fs::path repo = granted / "shop";
    test::write_file(repo / ".torvan/project.yml", "name: \"Shop\"\nprofile: full\n");
    const fs::path calls = dir.path() / "kestrum-calls";
    test::write_script(home / ".local/bin/kestrum", "printf '%s|' \"$@\" >> '" + calls.string() + "'\necho >> '" + calls.string() +
                                                        "'\necho \"working on $2\"\n");
    test::write_file(home / ".torvan/machine.yml", "machine: test\n");
    const fs::path data_dir = home / "data" / "com.torvan.qirdesktop";
    test::write_file(data_dir / "settings.json",
                     json{{"cloud_anthropic_base_url", server.url("/v1/messages")},
                          {"granted_file_roots", {granted.string()}},
                          // The device-owner check that a ticket run's approval asks for is off here.
                          {"sensitive_auth_enabled", "false"}}
                         .dump());

    const json run_args{{"workspace", repo.string()}, {"iid", "12"}};
    server.push({.chunks = one_tool_call("toolu_0", "kestrum_status", {{"workspace", repo.string()}})});
    server.push({.chunks = one_tool_call("toolu_1", "kestrum_run_ticket", run_args)});
    server.push({.chunks = test::anthropic_text_stream({"Started."}, 400, 6)});

    test::AppProcess app(home, {}, std::string{},
                         test::Launch{.env = {"DBUS_SESSION_BUS_ADDRESS=" + keyring.bus_address(),
                                              "PATH=" + (home / ".local/bin").string() + ":/usr/local/bin:/usr/bin:/bin"}});
    ASSERT_TRUE(app.wait_ready()) << app.output();
    test::EventStream events(app.port(), app.key());

    json args{{"message", "Run ticket 12"},     {"conversationId", "conv-kestrum"}, {"history", json::array()},
              {"siteDomain", ""},              {"siteProducts", json::array()},    {"turnId", "turn-kestrum-1"},
              {"attachments", json::array()}, {"providerId", "anthropic"}};
    auto answered = std::async(std::launch::async, [&] { return app.invoke("chat_cloud", args.dump()); });

    auto requested = events.wait_for("approval-requested", 1);
    ASSERT_EQ(requested.size(), 1u) << app.output();
    EXPECT_EQ(requested[0]["tool_name"], "kestrum_run_ticket");
    EXPECT_FALSE(fs::exists(calls)) << "nothing runs before the approval";
    auto approved = app.invoke("approve_action", json{{"actionId", requested[0]["id"]}}.dump());
    ASSERT_EQ(approved.status, 200) << approved.body;

    ASSERT_EQ(answered.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    auto reply = answered.get();
    ASSERT_EQ(reply.status, 200) << reply.body;

    ASSERT_EQ(server.request_count(), 3u);
    const std::string status = tool_result_sent(server, 1);
    EXPECT_THAT(status, HasSubstr("<<<UNTRUSTED_DATA"));
    EXPECT_THAT(status, HasSubstr("\"workspace\":\"" + repo.string() + "\""));
    const std::string started = tool_result_sent(server, 2);
    EXPECT_THAT(started, HasSubstr("\"command\":\"kestrum run 12\""));
    EXPECT_THAT(started, HasSubstr("kestrum_status {\\\"job_id\\\": \\\"task-"));

    auto created = events.wait_for("bg-task-created", 1);
    ASSERT_EQ(created.size(), 1u);
    auto logged = events.wait_for("bg-task-log", 1);
    ASSERT_GE(logged.size(), 1u);
    EXPECT_EQ(logged[0]["line"], "working on 12");
    EXPECT_EQ(test::read_file(calls), "run|12|\n");
    app.terminate();
    app.wait_exit();
}

}  // namespace
}  // namespace qir
