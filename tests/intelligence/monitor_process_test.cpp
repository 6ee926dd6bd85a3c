// The ad-spend monitor in the real program (--headless, the model key in a private
// gnome-keyring, the Anthropic API a loopback stand-in, two ad platforms as SDK peers): a run
// on demand alerts on /events, its notification titles are seen on the session bus by
// `dbus-monitor`, one pause request waits, and approving it through the bridge pauses the
// campaign on the platform's own server; the history is read back from the database file with
// the sqlcipher shell.
#include "support/app_process.hpp"
#include "support/build_paths.hpp"
#include "support/event_stream.hpp"
#include "support/fake_llm_server.hpp"
#include "support/keyring_session.hpp"
#include "support/mcp_peers.hpp"
#include "support/notification_watch.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

namespace qir {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using nlohmann::json;
using namespace std::chrono_literals;

TEST(MonitorProcess, ARunOnDemandAlertsNotifiesAndAnApprovedPauseReachesThePlatform) {
    if (!fs::exists(test::mcp_peer("node_modules"))) GTEST_SKIP() << "tests/peers/mcp is not installed (scripts/setup.sh)";
    test::TempDir dir;
    const auto home = dir.path() / "home";
    test::KeyringSession keyring{home};
    ASSERT_EQ(keyring.failure(), "");
    // The database key is the test's own, so the sqlcipher shell can open the file afterwards.
    const std::string db_key(64, 'a');
    ASSERT_EQ(keyring.store_vault(json{{"cloud.anthropic.api_key", "sk-ant-monitor-process-0123456789"}, {"db.encryption_key", db_key}}.dump()), "");
    test::FakeLlmServer model;
    model.push({.chunks = test::anthropic_text_stream(
                    {R"([{"severity":"critical","metric":"spend","expected":"$1,000","actual":"$4,200","description":"Spend quadrupled","suggested_action":"Pause Spring"},
{"severity":"critical","metric":"CPC","expected":"$1","actual":"$3","description":"CPC tripled","suggested_action":"Lower bids"},
{"severity":"Critical","metric":"CTR","expected":"1%","actual":"0.4%","description":"CTR fell","suggested_action":"New creative"}])"},
                    100, 40)});

    const fs::path report = dir.path() / "report.txt";
    const fs::path paused = dir.path() / "paused.jsonl";
    test::write_file(report, R"({"campaigns":[{"name":"Spring","spend":4200}]})");
    json servers = json::array();
    for (const std::string role : {"meta-ads", "google-ads"})
        servers.push_back({{"id", role},
                           {"name", role},
                           {"enabled", true},
                           {"transport", "stdio"},
                           {"command", "node"},
                           {"args", {test::mcp_peer("ad-platform.mjs").string(), role}},
                           {"envVars", {{"AD_REPORT_FILE", report.string()}, {"AD_PAUSE_LOG", paused.string()}}}});
    const auto data_dir = home / "data" / "com.torvan.qirdesktop";
    fs::create_directories(data_dir);
    test::write_file(data_dir / "settings.json", json{{"cloud_anthropic_base_url", model.url("/v1/messages")},
                                                      {"qir_settings", json{{"mcpServers", servers}}.dump()}}
                                                     .dump());

    test::AppProcess app(home, {}, std::string{}, test::Launch{.env = {"DBUS_SESSION_BUS_ADDRESS=" + keyring.bus_address()}});
    ASSERT_TRUE(app.wait_ready()) << app.output();
    test::EventStream events(app.port(), app.key());
    test::NotificationWatch bus(keyring.bus_address());

    // A fresh installation shows the defaults; a configuration without a field is refused whole.
    EXPECT_EQ(app.invoke("get_monitor_config").body,
              R"({"enabled":false,"interval_hours":1,"platforms":[],"spend_threshold":500.0,"auto_pause_enabled":false})");
    auto partial = app.invoke("save_monitor_config", R"({"config":{"enabled":false,"interval_hours":1,"platforms":["meta-ads"],"auto_pause_enabled":true}})");
    EXPECT_NE(partial.status, 200);
    EXPECT_THAT(partial.body, HasSubstr("spend_threshold"));
    EXPECT_THAT(app.invoke("get_monitor_config").body, HasSubstr(R"("platforms":[])"));
    ASSERT_EQ(app.invoke("save_monitor_config",
                         R"({"config":{"enabled":false,"interval_hours":1,"platforms":["meta-ads","google-ads"],"spend_threshold":500.0,"auto_pause_enabled":true}})")
                  .status,
              200);
    ASSERT_EQ(app.invoke("mcp_sync_enabled").status, 200);

    auto run = app.invoke("run_monitor_now");
    ASSERT_EQ(run.status, 200) << run.body;
    json results = run.json();
    ASSERT_EQ(results.size(), 1u) << run.body;
    EXPECT_EQ(results[0]["platform"], "meta-ads");
    EXPECT_EQ(results[0]["metrics"]["campaigns"][0]["spend"], 4200);
    EXPECT_TRUE(app.output_contains("[monitor] google-ads check failed: google-ads MCP server not connected")) << app.output();
    EXPECT_TRUE(app.output_contains("[monitor] a pause request for meta-ads is already waiting; not queueing another")) << app.output();

    EXPECT_EQ(events.wait_for("monitor-alert", 3).size(), 3u);
    for (const char* title : {"string \"[CRITICAL] meta-ads — spend\"", "string \"[CRITICAL] meta-ads — CPC\"", "string \"meta-ads — CTR\""})
        EXPECT_TRUE(bus.wait_for(title)) << title << "\n" << bus.text();

    auto requested = events.wait_for("approval-requested");
    ASSERT_EQ(requested.size(), 1u);
    EXPECT_EQ(requested[0]["tool_name"], "pause_meta-ads_campaign");
    auto approved = app.invoke("approve_action", json{{"actionId", requested[0]["id"]}}.dump());
    ASSERT_EQ(approved.status, 200) << approved.body;
    auto executed = events.wait_for("approval-executed");
    ASSERT_EQ(executed.size(), 1u);
    EXPECT_EQ(executed[0]["is_error"], false) << executed[0].dump();
    std::string line;
    std::ifstream pause_log(paused);
    ASSERT_TRUE(std::getline(pause_log, line));
    EXPECT_EQ(json::parse(line), (json{{"reason", "Spend quadrupled"}, {"action", "Pause Spring"}}));

    // The history as the command gives it; the limit as the dispatcher reads it.
    EXPECT_EQ(app.invoke("get_monitor_history").json().size(), 1u);
    EXPECT_EQ(app.invoke("get_monitor_history", R"({"limit":0})").body, "[]");
    EXPECT_NE(app.invoke("get_monitor_history", R"({"limit":-1})").status, 200);

    auto rows = test::run_program({test::sqlcipher_shell().string(), "-batch", "-cmd", "PRAGMA key = '" + db_key + "';",
                                   (data_dir / "qir_cache.db").string(),
                                   "SELECT platform, anomaly_count, json_extract(anomalies_json, '$[0].metric') FROM monitor_history;"});
    EXPECT_EQ(rows.status, 0) << rows.errors;
    EXPECT_TRUE(rows.output.ends_with("meta-ads|3|spend\n")) << rows.output << rows.errors;
}

}  // namespace
}  // namespace qir
